#include "service/request_dispatcher.hpp"

#include <exception>

#include "platform/text/unicode_text.hpp"
#include "rack/instrument_catalogue.hpp"

namespace tonewhirl {
namespace {

// The error's own description, nothing added.
std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "An unknown error occurred.";
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

RequestDispatcher::RequestDispatcher(InstrumentRack& rack, AudioHost& host, MainQueue& mainQueue,
                                     std::chrono::milliseconds instantiationDeadline)
    : rack_(rack), host_(host), mainQueue_(mainQueue), instantiationDeadline_(instantiationDeadline) {}

SoundHostStatus RequestDispatcher::statusOnMain() {
  return mainQueue_.syncResult([&] { return rack_.status(); });
}

std::optional<SoundHostReply> RequestDispatcher::handle(const SoundHostRequest& request) {
  // Nothing escapes to the session: what the requests below do not expect
  // still ends in a reply that says what happened.
  try {
    return dispatch(request);
  } catch (...) {
    const std::string text = errorText(std::current_exception());
    serviceLog_.log(LogLevel::error, "request failed: %s", text.c_str());
    if (request.kind() == SoundHostRequest::Case::midi) return std::nullopt;
    SoundHostReply reply(statusOnMain());
    reply.error = text;
    return reply;
  }
}

std::optional<SoundHostReply> RequestDispatcher::dispatch(const SoundHostRequest& request) {
  using Case = SoundHostRequest::Case;
  switch (request.kind()) {
    case Case::status:
      return SoundHostReply(statusOnMain());
    case Case::listInstruments:
      return listInstruments();
    case Case::start:
      return start(request.config());
    case Case::stop:
      return SoundHostReply(mainQueue_.syncResult([&] {
        rack_.unload();
        return rack_.status();
      }));
    case Case::midi:
      rack_.enqueueMidi(request.events());
      return std::nullopt;
    case Case::panic:
      rack_.panic();
      return SoundHostReply(statusOnMain());
    case Case::captureState:
      return captureState();
    case Case::restoreState:
      return restoreState(request.state());
    case Case::showEditor:
      return SoundHostReply(mainQueue_.syncResult([&] {
        rack_.showEditor();
        return rack_.status();
      }));
  }
  return std::nullopt;
}

SoundHostReply RequestDispatcher::listInstruments() {
  std::vector<std::string> names;
  for (const CatalogueEntry& entry : InstrumentCatalogue(host_)) names.push_back(entry.name);
  SoundHostReply reply(statusOnMain());
  reply.instruments = std::move(names);
  return reply;
}

SoundHostReply RequestDispatcher::start(const SoundHostConfig& config) {
  const auto startTime = std::chrono::steady_clock::now();
  serviceLog_.log(LogLevel::standard, "start: %s", config.plugin.c_str());

  const SoundHostStatus opening = statusOnMain();
  if (opening.loaded && opening.pluginName && containsIgnoringCaseAndDiacritics(*opening.pluginName, config.plugin)) {
    return SoundHostReply(mainQueue_.syncResult([&] {
      rack_.applyConfig(config);
      return rack_.status();
    }));
  }

  const std::vector<CatalogueEntry> catalogue = InstrumentCatalogue(host_);
  serviceLog_.log(LogLevel::standard, "start: %ld instruments listed after %.*fs", static_cast<long>(catalogue.size()),
                  1, secondsSince(startTime));

  const auto chosen = std::find_if(catalogue.begin(), catalogue.end(), [&](const CatalogueEntry& entry) {
    return containsIgnoringCaseAndDiacritics(entry.name, config.plugin);
  });
  if (chosen == catalogue.end()) {
    SoundHostReply reply(opening);
    reply.error = config.plugin + " isn't installed on this Mac.";
    return reply;
  }

  std::unique_ptr<InstrumentUnit> unit;
  try {
    unit = instantiateInstrument(host_, *chosen, instantiationDeadline_);
  } catch (...) {
    const std::string text = errorText(std::current_exception());
    serviceLog_.log(LogLevel::error, "load failed: %s", text.c_str());
    SoundHostReply reply(opening);
    reply.error = chosen->name + " didn't load: " + text;
    return reply;
  }
  serviceLog_.log(LogLevel::standard, "start: instantiated after %.*fs", 1, secondsSince(startTime));

  return SoundHostReply(mainQueue_.syncResult([&] {
    rack_.loadUnit(std::move(unit), chosen->name, config);
    return rack_.status();
  }));
}

SoundHostReply RequestDispatcher::captureState() {
  std::optional<SoundHostReply> reply;
  mainQueue_.sync([&] {
    SoundHostStatus before = rack_.status();
    try {
      std::vector<std::uint8_t> state = rack_.captureState();
      reply.emplace(std::move(before));
      reply->state = std::move(state);
    } catch (...) {
      const std::string text = errorText(std::current_exception());
      reply.emplace(rack_.status());
      reply->error = text;
    }
  });
  return std::move(*reply);
}

SoundHostReply RequestDispatcher::restoreState(const std::vector<std::uint8_t>& bytes) {
  std::optional<SoundHostReply> reply;
  mainQueue_.sync([&] {
    std::optional<std::string> error;
    try {
      rack_.restoreState(bytes);
    } catch (...) {
      error = errorText(std::current_exception());
    }
    reply.emplace(rack_.status());
    reply->error = std::move(error);
  });
  return std::move(*reply);
}

}  // namespace tonewhirl
