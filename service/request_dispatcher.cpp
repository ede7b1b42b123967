// SPDX-License-Identifier: ISC
#include "service/request_dispatcher.hpp"

#include <exception>

#include "platform/text/unicode_text.hpp"
#include "rack/instrument_catalogue.hpp"

namespace tonewhirl {
namespace {

// The error's own description, nothing added.
std::string errorText(const std::exception_ptr& error) {
  try {
    // An exception_ptr can't be read directly, so it is thrown again and caught by type; error
    // must not be null.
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

// The rack, the host and the main queue are held by reference, and the wakes that start()
// schedules capture this, so all of them must outlive the work put on messageQueue.
RequestDispatcher::RequestDispatcher(Rack& rack, AudioHost& host, MainQueue& mainQueue,
                                     std::chrono::milliseconds instantiationDeadline, MessageWork onMessageQueue)
    : rack_(rack),
      host_(host),
      mainQueue_(mainQueue),
      instantiationDeadline_(instantiationDeadline),
      onMessageQueue_(std::move(onMessageQueue)) {}

RequestDispatcher::Reply RequestDispatcher::handle(const SoundHostRequest& request) {
  return guarded(request.kind(), [&] { return dispatch(request, nullptr); });
}

RequestDispatcher::Reply RequestDispatcher::handle(const SoundHostRequest& request,
                                                   const std::function<LateReply()>& answerLater) {
  // Even midi waits here: notes sent right after a start have to reach the new instrument, not the
  // one it replaces. A status passes because it reads only the published copy.
  if (pending_ && request.kind() != SoundHostRequest::Case::status) finishPending();
  return guarded(request.kind(), [&] { return dispatch(request, &answerLater); });
}

// Nothing escapes to the session: what the requests do not expect still
// ends in a reply that says what happened.
RequestDispatcher::Reply RequestDispatcher::guarded(SoundHostRequest::Case kind, const std::function<Reply()>& work) {
  try {
    return work();
  } catch (...) {
    const std::string text = errorText(std::current_exception());
    serviceLog_.log(LogLevel::error, "request failed: %s", text.c_str());
    // A midi request has no reply even when it works, so its failure shows only in the log.
    if (kind == SoundHostRequest::Case::midi) return std::nullopt;
    SoundHostReply reply(rack_.publishedStatus());
    reply.error = text;
    return reply;
  }
}

RequestDispatcher::Reply RequestDispatcher::dispatch(const SoundHostRequest& request,
                                                     const std::function<LateReply()>* answerLater) {
  using Case = SoundHostRequest::Case;
  switch (request.kind()) {
    case Case::status:
      return SoundHostReply(rack_.publishedStatus());
    case Case::listInstruments:
      return listInstruments();
    case Case::start:
      return start(request.config(), answerLater);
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
      return SoundHostReply(rack_.publishedStatus());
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
  SoundHostReply reply(rack_.publishedStatus());
  reply.instruments = std::move(names);
  return reply;
}

RequestDispatcher::Reply RequestDispatcher::start(const SoundHostConfig& config,
                                                  const std::function<LateReply()>* answerLater) {
  const auto startTime = std::chrono::steady_clock::now();
  serviceLog_.log(LogLevel::standard, "start: %s", config.plugin.c_str());

  const SoundHostStatus opening = rack_.publishedStatus();
  // A loaded instrument whose name contains the requested text is kept and only gets the new
  // config, even if an earlier catalogue entry would match too. Asking for "Whirl" while
  // "Tonewhirl: Whirl" is loaded makes no second instance.
  if (opening.loaded && opening.pluginName && containsIgnoringCaseAndDiacritics(*opening.pluginName, config.plugin)) {
    return SoundHostReply(mainQueue_.syncResult([&] {
      rack_.applyConfig(config);
      return rack_.status();
    }));
  }

  const std::vector<CatalogueEntry> catalogue = InstrumentCatalogue(host_);
  serviceLog_.log(LogLevel::standard, "start: %ld instruments listed after %.*fs", static_cast<long>(catalogue.size()),
                  1, secondsSince(startTime));

  // The first match in catalogue order wins when several names contain the text.
  const auto chosen = std::find_if(catalogue.begin(), catalogue.end(), [&](const CatalogueEntry& entry) {
    return containsIgnoringCaseAndDiacritics(entry.name, config.plugin);
  });
  if (chosen == catalogue.end()) {
    SoundHostReply reply(opening);
    reply.error = config.plugin + " isn't installed on this Mac.";
    return reply;
  }

  // The deadline counts from here, after the catalogue was listed, while startTime keeps the whole
  // duration for the log. answer stays empty until a LateReply is taken.
  PendingStart started{
      nullptr, chosen->name, config, opening, startTime, std::chrono::steady_clock::now() + instantiationDeadline_, {}};
  if (!answerLater || !onMessageQueue_) {
    started.instantiation = rack_.instantiate(*chosen, {});
    return finishStart(started);
  }
  // Told on the instruments' thread; finished on this one.
  started.instantiation = rack_.instantiate(
      *chosen, [this] { onMessageQueue_(std::chrono::milliseconds(0), [this] { finishPendingWhenDue(); }); });
  // A second wake, in case the instrument never arrives. Whichever wake comes later finds pending_
  // empty or holding a later start, and finishPendingWhenDue copes with both.
  onMessageQueue_(instantiationDeadline_, [this] { finishPendingWhenDue(); });
  // Taken only once instantiate() has returned: if that throws, guarded() replies directly and no
  // LateReply is left over. The wakes run on messageQueue, which this call still occupies, so
  // neither sees pending_ before it is set.
  started.answer = (*answerLater)();
  pending_ = std::move(started);
  return std::nullopt;
}

SoundHostReply RequestDispatcher::finishStart(PendingStart& start) {
  std::unique_ptr<MadeInstrument> made;
  try {
    made = start.instantiation->take(start.deadline);
  } catch (...) {
    // The rack loads nothing on this path, so the reply carries the status from before the start.
    const std::string text = errorText(std::current_exception());
    serviceLog_.log(LogLevel::error, "load failed: %s", text.c_str());
    SoundHostReply reply(start.opening);
    reply.error = start.name + " didn't load: " + text;
    return reply;
  }
  serviceLog_.log(LogLevel::standard, "start: instantiated after %.*fs", 1, secondsSince(start.startTime));

  // The work captures made by reference and moves from it, which holds because syncResult returns
  // only once the work has run.
  return SoundHostReply(mainQueue_.syncResult([&] {
    rack_.load(std::move(made), start.name, start.config);
    return rack_.status();
  }));
}

// Its instrument has arrived, or its deadline may have come: timers of the
// message queue's loop may fire a little early, or for an earlier start.
void RequestDispatcher::finishPendingWhenDue() {
  if (!pending_) return;
  const auto left = pending_->deadline - std::chrono::steady_clock::now();
  if (!pending_->instantiation->finished() && left > std::chrono::steady_clock::duration::zero()) {
    // Rounded up, since a plain cast would turn 0.4 ms into 0 and wake again at once. With a 60 s
    // deadline, the timer of a start at 0 s can fire during one begun at 10 s; it then waits the
    // remaining 10 s.
    onMessageQueue_(std::chrono::ceil<std::chrono::milliseconds>(left), [this] { finishPendingWhenDue(); });
    return;
  }
  finishPending();
}

// Waits for the instrument up to its deadline.
void RequestDispatcher::finishPending() {
  // Callers have checked that pending_ holds a start. Moving from an optional leaves it engaged,
  // so the reset is what marks the start as done, before answer runs.
  PendingStart start = std::move(*pending_);
  pending_.reset();
  start.answer(guarded(SoundHostRequest::Case::start, [&]() -> Reply { return finishStart(start); }));
}

SoundHostReply RequestDispatcher::captureState() {
  std::optional<SoundHostReply> reply;
  mainQueue_.sync([&] {
    // Used only if the capture succeeds; after a failure the status is read anew, so that it shows
    // what the attempt left behind.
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
    // Read after the attempt, whether or not it threw, and in the same hand-off, so the status
    // reflects this restore.
    reply.emplace(rack_.status());
    reply->error = std::move(error);
  });
  return std::move(*reply);
}

}  // namespace tonewhirl
