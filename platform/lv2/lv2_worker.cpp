#include "platform/lv2/lv2_worker.hpp"

namespace tonewhirl {

Lv2Worker::Lv2Worker()
    : schedule_{this,
                [](LV2_Worker_Schedule_Handle h, std::uint32_t size, const void* data) {
                  return static_cast<Lv2Worker*>(h)->schedule_rt(size, data);
                }},
      responseScratch_(new std::uint8_t[kMessageBytes]),
      request_(kMessageBytes) {}

void Lv2Worker::start(const LV2_Worker_Interface* interface, LV2_Handle instance) {
  interface_ = interface;
  instance_ = instance;
  if (interface_ && interface_->work) thread_.emplace("Tonewhirl work", [this] { work(); });
}

LV2_Worker_Status Lv2Worker::schedule_rt(std::uint32_t size, const void* data) {
  if (!thread_ || size > kMessageBytes) return LV2_WORKER_ERR_UNKNOWN;
  if (!requests_.write(data, size)) return LV2_WORKER_ERR_NO_SPACE;
  thread_->wake_rt();
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Lv2Worker::respond(std::uint32_t size, const void* data) {
  if (size > kMessageBytes) return LV2_WORKER_ERR_UNKNOWN;
  return responses_.write(data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void Lv2Worker::work() {
  const auto respondThunk = [](LV2_Worker_Respond_Handle h, std::uint32_t size, const void* data) {
    return static_cast<Lv2Worker*>(h)->respond(size, data);
  };
  while (const std::uint32_t size = requests_.read(request_.data(), kMessageBytes)) {
    interface_->work(instance_, respondThunk, this, size, request_.data());
  }
}

void Lv2Worker::deliverResponses_rt() {
  if (!interface_) return;
  if (interface_->work_response) {
    while (const std::uint32_t size = responses_.read(responseScratch_.get(), kMessageBytes)) {
      interface_->work_response(instance_, size, responseScratch_.get());
    }
  }
  if (interface_->end_run) interface_->end_run(instance_);
}

}  // namespace tonewhirl
