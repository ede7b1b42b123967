// SPDX-License-Identifier: ISC
#include "platform/lv2/lv2_worker.hpp"

namespace tonewhirl {
namespace {

// Writes a response into the ring passed as handle.
LV2_Worker_Status respondInto(LV2_Worker_Respond_Handle handle, std::uint32_t size, const void* data) {
  // The handle is the ring itself, so one function serves both responses_ and restoreResponses_.
  return static_cast<ByteRing*>(handle)->write(data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

}  // namespace

// The features carry this as their handle, so the object must stay at one address. Both message
// buffers are allocated here, which spares the render thread from doing it.
Lv2Worker::Lv2Worker()
    : schedule_{this, [](LV2_Worker_Schedule_Handle h, std::uint32_t size,
                         const void* data) { return static_cast<Lv2Worker*>(h)->schedule_rt(size, data); }},
      restoreSchedule_{this,
                       [](LV2_Worker_Schedule_Handle h, std::uint32_t size, const void* data) {
                         return static_cast<Lv2Worker*>(h)->scheduleWhileRestoring(size, data);
                       }},
      responseScratch_(new std::uint8_t[kMessageBytes]),
      request_(kMessageBytes) {}

void Lv2Worker::start(const LV2_Worker_Interface* interface, LV2_Handle instance) {
  // Both are set before the thread exists, because work() reads them without a lock. Without a
  // work() function no thread starts and schedule_rt() refuses everything.
  interface_ = interface;
  instance_ = instance;
  if (interface_ && interface_->work) thread_.emplace("Tonewhirl work", [this] { work(); });
}

LV2_Worker_Status Lv2Worker::schedule_rt(std::uint32_t size, const void* data) {
  // A larger request wouldn't fit request_, the buffer it is read into.
  if (!thread_ || size > kMessageBytes) return LV2_WORKER_ERR_UNKNOWN;
  if (!requests_.write(data, size)) return LV2_WORKER_ERR_NO_SPACE;
  // Woken only after the write, so the thread finds the request.
  thread_->wake_rt();
  return LV2_WORKER_SUCCESS;
}

// Inside exclusive(), so the lock is held already.
LV2_Worker_Status Lv2Worker::scheduleWhileRestoring(std::uint32_t size, const void* data) {
  if (!interface_ || !interface_->work || size > kMessageBytes) return LV2_WORKER_ERR_UNKNOWN;
  // Calls work() directly, as taking workLock_ again on this thread would deadlock. The separate
  // ring is what lets restoreResponsesWait() tell these responses from the worker thread's.
  return interface_->work(instance_, respondInto, &restoreResponses_, size, data);
}

void Lv2Worker::work() {
  while (const std::uint32_t size = requests_.read(request_.data(), kMessageBytes)) {
    // Taken per request, not around the loop, so exclusive() can get in between two requests.
    const std::lock_guard lock(workLock_);
    interface_->work(instance_, respondInto, &responses_, size, request_.data());
  }
}

void Lv2Worker::deliver_rt(ByteRing& responses) {
  while (const std::uint32_t size = responses.read(responseScratch_.get(), kMessageBytes)) {
    interface_->work_response(instance_, size, responseScratch_.get());
  }
}

void Lv2Worker::deliverResponses_rt() {
  if (!interface_) return;
  if (interface_->work_response) {
    deliver_rt(restoreResponses_);
    deliver_rt(responses_);
  }
  // Called after every run, even when no response was waiting.
  if (interface_->end_run) interface_->end_run(instance_);
}

}  // namespace tonewhirl
