// SPDX-License-Identifier: ISC
// Work handed to the main thread, which runs the GLib main loop on the
// default GMainContext.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>

namespace tonewhirl {

class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Any thread: run work later on the main thread.
  virtual void async(std::function<void()> work) = 0;
  // Any thread but the main one: run work on the main thread and wait for
  // it. An exception thrown by work is rethrown to the caller.
  virtual void sync(const std::function<void()>& work) = 0;
  // Any thread: run work once on the main thread, delay from now.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;

  // sync that hands back the closure's result.
  template <class F>
  auto syncResult(F&& f) -> std::invoke_result_t<F> {
    std::optional<std::invoke_result_t<F>> result;
    sync([&] { result.emplace(f()); });
    return std::move(*result);
  }
};

// The process's main queue over the default GMainContext.
class GlibMainQueue final : public MainQueue {
 public:
  void async(std::function<void()> work) override;
  void sync(const std::function<void()>& work) override;
  void after(std::chrono::milliseconds delay, std::function<void()> work) override;
};

}  // namespace tonewhirl
