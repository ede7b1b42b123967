// SPDX-License-Identifier: ISC
// tonewhirl-soundhost: hosts one instrument for one client and lives as
// long as the client keeps a session open.
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/archive/gvariant_state_archiver.hpp"
#include "platform/audio/mix_recorder.hpp"
#include "platform/audio/service_audio_host.hpp"
#include "platform/crash/crash_report.hpp"
#include "platform/ipc/socket_path.hpp"
#include "platform/ipc/source_handle.hpp"
#include "platform/ipc/unix_listener.hpp"
#include "platform/isolation/supervised_rack.hpp"
#include "platform/log/log.hpp"
#include "platform/loop/idle_work.hpp"
#include "platform/loop/main_queue.hpp"
#include "platform/loop/serial_queue.hpp"
#include "platform/lv2/catalogue_cache.hpp"
#include "platform/lv2/state_folder.hpp"
#include "platform/x11/x11_window_system.hpp"
#include "rack/instrument_catalogue.hpp"
#include "rack/instrument_rack.hpp"
#include "service/readiness.hpp"
#include "service/request_dispatcher.hpp"
#include "service/service_options.hpp"
#include "service/sessions.hpp"

namespace tonewhirl {
namespace {

// Ends at once: no static destructors racing the other threads, and no
// exit-time cleanup of plug-in libraries, which some get wrong.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  _exit(status);
}

// Main thread. A client that connects from now on is refused at once and
// starts a service of its own, instead of reaching one that is stopping.
[[noreturn]] void shutDown(const LogChannel& serviceLog, Rack& rack, ServiceAudioHost& host,
                           std::shared_ptr<MixRecorder>& recording, UnixListener* listener) {
  serviceLog.log(LogLevel::standard, "Tonewhirl went away — stopping");
  if (listener) listener->stopAccepting();
  rack.unload();
  host.finishRecording();
  recording.reset();  // completes the file
  endProcess(0);
}

gboolean runAction(gpointer action) {
  (*static_cast<std::function<void()>*>(action))();
  return G_SOURCE_REMOVE;
}

// The main loop runs action when signal number arrives.
SourceHandle onSignal(int number, std::function<void()>& action) {
  SourceHandle source(g_unix_signal_source_new(number));
  g_source_set_callback(source.get(), runAction, &action, nullptr);
  g_source_attach(source.get(), nullptr);
  return source;
}

// What the service manager said in the environment, taken from it before
// any thread starts.
struct ServiceManagerWord {
  bool passedSocket = false;
  std::string notifySocket;
};

// Ends the process with status 1 when there is nothing to listen on.
ListeningSocket listeningSocket(const ServiceOptions& options, const ServiceManagerWord& manager,
                                const LogChannel& serviceLog) {
  try {
    return manager.passedSocket ? activatedSocket()
                                : bindSocket(resolveSocketPath(options.socketPath, options.serviceId));
  } catch (const std::runtime_error& failure) {
    serviceLog.log(LogLevel::fault, "couldn't listen: %s", failure.what());
    endProcess(1);
  }
}

// Ends the process with status 1 when the file can't be written.
std::shared_ptr<MixRecorder> startRecording(const ServiceOptions& options, const LogChannel& serviceLog) {
  if (options.recordPath.empty()) return nullptr;
  try {
    return std::make_shared<MixRecorder>(options.recordPath, outputSampleRate(options.audio));
  } catch (const std::runtime_error& failure) {
    serviceLog.log(LogLevel::fault, "couldn't record: %s", failure.what());
    endProcess(1);
  }
}

// The instrument host, installed and built beside the service.
std::string instrumentHostProgram() {
  g_autofree gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree gchar* folder = g_path_get_dirname(self ? self : ".");
  return std::string(folder) + "/tonewhirl-instrument-host";
}

// The rack: by default each instrument in a process of its own.
std::unique_ptr<Rack> makeRack(const ServiceOptions& options, ServiceAudioHost& host, MainQueue& mainQueue,
                               const std::shared_ptr<MixRecorder>& recording) {
  if (!options.inProcess) {
    return std::make_unique<SupervisedRack>(
        SupervisedRack::Options{instrumentHostProgram(), options.serviceId, options.audio, recording,
                                defaultCatalogueCacheFile()},
        mainQueue);
  }
  struct InProcessRack {
    GVariantStateArchiver archiver;
    X11WindowSystem windows;
  };
  static InProcessRack parts;  // lives until the process ends
  return std::make_unique<InstrumentRack>(host, parts.archiver, mainQueue, parts.windows);
}

int runService(const ServiceOptions& options, const ServiceManagerWord& manager) {
  installCrashReport(options.serviceId);
  const LogChannel serviceLog("service");
  removeUnownedStateFolders();
  GlibMainQueue mainQueue;
  std::shared_ptr<MixRecorder> recording = startRecording(options, serviceLog);
  ServiceAudioHost host(AudioOptions{options.audio, options.inProcess ? recording : nullptr, nullptr}, mainQueue,
                        defaultCatalogueCacheFile());
  const std::unique_ptr<Rack> rack = makeRack(options, host, mainQueue, recording);
  Rack& sharedRack = *rack;
  SerialQueue messageQueue("Tonewhirl.SoundHost.messages");
  // A start that waits for its instrument is finished on messageQueue.
  RequestDispatcher dispatcher(sharedRack, host, mainQueue, kInstantiationDeadline,
                               [&messageQueue](std::chrono::milliseconds delay, std::function<void()> work) {
                                 attachWork(messageQueue.context(), std::move(work), delay);
                               });
  std::optional<UnixListener> listener;
  std::function<void()> stop = [&] {
    shutDown(serviceLog, sharedRack, host, recording, listener ? &*listener : nullptr);
  };
  // A service manager's stop or a terminal's ^C ends the service the way
  // the end of the last session does, once the main loop runs.
  const SourceHandle onTerminate = onSignal(SIGTERM, stop);
  const SourceHandle onInterrupt = onSignal(SIGINT, stop);
  Sessions sessions(
      mainQueue,
      [&dispatcher](const SoundHostRequest& request, const std::function<LateReply()>& answerLater) {
        return dispatcher.handle(request, answerLater);
      },
      stop);
  ListeningSocket socket = listeningSocket(options, manager, serviceLog);
  serviceLog.log(LogLevel::standard, "sound host up");
  // Accepting starts only now, so that no session's line comes before that
  // one; a client that connected already waits in the backlog.
  listener.emplace(std::move(socket), messageQueue.context(), serviceLog,
                   [&sessions] { return sessions.acceptSession(); });
  if (!manager.notifySocket.empty()) notifyReady(manager.notifySocket);

  const std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                      g_main_loop_unref);
  // Nothing quits this loop: the process ends in shutDown.
  g_main_loop_run(loop.get());
  return 0;
}

}  // namespace
}  // namespace tonewhirl

int main(int argc, char** argv) {
  // Before any thread starts: these change the process's locale and environment.
  // The user's character set and collation (instrument names sort in the
  // user's order); numbers keep the C locale, so log lines read the same.
  std::setlocale(LC_CTYPE, "");    // NOLINT(concurrency-mt-unsafe)
  std::setlocale(LC_COLLATE, "");  // NOLINT(concurrency-mt-unsafe)
  const tonewhirl::ServiceManagerWord manager{tonewhirl::takeSocketActivation(), tonewhirl::takeNotifySocket()};
  tonewhirl::ServiceOptions options;
  try {
    options = tonewhirl::parseServiceOptions(argc, argv);
  } catch (const tonewhirl::UsageError& failure) {
    std::fprintf(stderr, "tonewhirl-soundhost: %s\n", failure.what());
    return 2;
  }
  tonewhirl::setLogSubsystem(options.serviceId);
  // Writes to a client that went away fail with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  return tonewhirl::runService(options, manager);
}
