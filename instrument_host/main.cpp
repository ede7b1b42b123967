// SPDX-License-Identifier: ISC
// tonewhirl-instrument-host: plays one instrument for the service that
// started it, in a process of its own, so that whatever the instrument does
// costs only its sound. It takes its orders on descriptor 3 and shares the
// memory on descriptor 4, and ends when the service stops it or goes.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "instrument_host/instrument_session.hpp"
#include "platform/archive/gvariant_state_archiver.hpp"
#include "platform/audio/service_audio_host.hpp"
#include "platform/crash/crash_report.hpp"
#include "platform/isolation/midi_intake.hpp"
#include "platform/isolation/shared_mapping.hpp"
#include "platform/log/log.hpp"
#include "platform/loop/main_queue.hpp"
#include "platform/x11/x11_window_system.hpp"
#include "rack/instrument_rack.hpp"

namespace tonewhirl {
namespace {

constexpr int kControlFd = 3;
constexpr int kBlockFd = 4;

struct HostOptions {
  std::string serviceId;
  AudioOutputChoice audio = AudioOutputChoice::automatic;
  std::string catalogueCache;
};

HostOptions parseOptions(int argc, char** argv) {
  g_autofree gchar* serviceId = nullptr;
  g_autofree gchar* audio = nullptr;
  g_autofree gchar* catalogueCache = nullptr;
  const GOptionEntry entries[] = {
      {"catalogue-cache", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_FILENAME, &catalogueCache,
       "Where the service keeps the installed instruments' names", "FILE"},
      {"service-id", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &serviceId, "The service's identifier", "ID"},
      {"audio", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_STRING, &audio, "jack, null or auto", "OUTPUT"},
      {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(context, "Plays one instrument for the Tonewhirl sound host that starts it.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error) || !serviceId) {
    std::fprintf(stderr, "tonewhirl-instrument-host: %s\n", error ? error->message : "--service-id is needed");
    _exit(2);
  }
  // The service names one of the three.
  return HostOptions{serviceId, audioChoiceNamed(audio ? audio : "").value_or(AudioOutputChoice::automatic),
                     catalogueCache ? catalogueCache : ""};
}

std::optional<CatalogueEntry> findEntry(ServiceAudioHost& host, const std::string& uri) {
  const std::vector<CatalogueEntry> entries = host.findInstruments();
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const CatalogueEntry& e) { return e.identity == uri; });
  if (found == entries.end()) return std::nullopt;
  return *found;
}

// Makes the instrument of uri on the instruments' thread and tells the
// service, from the main thread, whether it did.
void make(const std::string& uri, ServiceAudioHost& host, InstrumentBlock& block, MainQueue& mainQueue,
          InstrumentSession& session) {
  const std::optional<CatalogueEntry> entry = findEntry(host, uri);
  if (!entry) {
    session.tellMade("It is no longer installed.");
    return;
  }
  setCrashSubject(entry->name);
  if (block.instrumentRate > 0) host.makeInstrumentsFor(block.instrumentRate);
  host.instantiate(*entry, [&mainQueue, &session, name = entry->name](std::unique_ptr<InstrumentUnit> unit,
                                                                      const std::exception_ptr& error) {
    auto handedOver = std::make_shared<std::unique_ptr<InstrumentUnit>>(std::move(unit));
    std::optional<std::string> failure;
    if (!*handedOver) {
      failure = "It didn't load.";
      try {
        if (error) std::rethrow_exception(error);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    mainQueue.async([&session, name, handedOver, failure] {
      if (*handedOver) session.made(std::move(*handedOver), name);
      session.tellMade(failure);
    });
  });
}

[[noreturn]] void run(const HostOptions& options) {
  installCrashReport(options.serviceId, CrashScope::instrumentProcess);
  SharedBlock shared = SharedBlock::map(UniqueFd(kBlockFd));
  InstrumentBlock& block = shared.block();
  GlibMainQueue mainQueue;
  std::shared_ptr<MixSink> recording;
  if (block.recordRate > 0) recording = std::make_shared<SharedMixFeed>(block.mix, block.recordRate);
  ServiceAudioHost host(AudioOptions{options.audio, std::move(recording), nullptr}, mainQueue, options.catalogueCache);
  host.tellRenderStartsIn(block.renderBegan);
  GVariantStateArchiver archiver;
  X11WindowSystem windows;
  // The figures live in the shared memory, where the service reads them;
  // the block outlives everything here, since the process ends with _exit.
  RackFigures figures;
  figures.timing = std::shared_ptr<RenderTiming>(&block.timing, [](RenderTiming*) {});
  figures.meter = std::shared_ptr<PeakMeter>(&block.meter, [](PeakMeter*) {});
  figures.midiCounters = &block.midiCounters;
  InstrumentRack rack(host, archiver, mainQueue, windows, std::move(figures));
  std::optional<InstrumentSession> session;
  session.emplace(UniqueFd(kControlFd), rack,
                  [&](const std::string& uri) { make(uri, host, block, mainQueue, *session); });
  MidiIntake intake(block.midi, {[&rack](std::span<const MIDIScheduleQueue::Event> batch) { rack.enqueueMidi(batch); },
                                 [&rack] { rack.queue().clear(); }});
  // Read now, so that a process started ahead of its instrument makes it
  // as soon as it is asked.
  host.readAhead();

  const std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                      g_main_loop_unref);
  // Nothing quits this loop: the process ends when the service stops it.
  g_main_loop_run(loop.get());
  _exit(0);
}

}  // namespace
}  // namespace tonewhirl

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe)
  const tonewhirl::HostOptions options = tonewhirl::parseOptions(argc, argv);
  tonewhirl::setLogSubsystem(options.serviceId);
  std::signal(SIGPIPE, SIG_IGN);
  // The service decides when this process ends: a terminal's ^C or a
  // service manager's stop reaches the service, which stops it.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  try {
    tonewhirl::run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tonewhirl-instrument-host: %s\n", e.what());
    return 1;
  }
}
