// SPDX-License-Identifier: ISC
// A serial queue: one dedicated thread running its own GMainContext. Work
// runs one item at a time, in submission order. Sockets watched on
// context() are served on that thread too.
#pragma once

#include <glib.h>

#include <functional>
#include <string>
#include <thread>

namespace tonewhirl {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // stops the thread after the work already submitted
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Any thread.
  void async(std::function<void()> work);
  GMainContext* context() const { return context_; }
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::string label_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace tonewhirl
