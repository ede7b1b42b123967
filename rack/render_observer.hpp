// SPDX-License-Identifier: ISC
// What an instrument calls around each render: one plain indirect call on
// the render thread, where std::function would add its own dispatch.
//
// Threads: made, copied and destroyed on the main thread; called on the
// render thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tonewhirl {

// Moment of a render observer call.
enum class RenderStage { preRender, postRender };

class RenderObserver {
 public:
  RenderObserver() = default;
  // hostTime is the host clock time (ns) at which the cycle's first frame plays.
  template <class F>
  requires(!std::same_as<std::decay_t<F>, RenderObserver> &&
           std::is_invocable_v<F&, RenderStage, std::uint64_t, std::uint32_t>)
      RenderObserver(F f)  // NOLINT: made from any callable, as a function would be
      : target_(std::make_shared<F>(std::move(f))),
        call_([](void* target, RenderStage stage, std::uint64_t hostTime, std::uint32_t frames) {
          (*static_cast<F*>(target))(stage, hostTime, frames);
        }) {}

  void operator()(RenderStage stage, std::uint64_t hostTime, std::uint32_t frames) const {
    call_(target_.get(), stage, hostTime, frames);
  }

 private:
  std::shared_ptr<void> target_;  // copies share the callable
  void (*call_)(void*, RenderStage, std::uint64_t, std::uint32_t) = nullptr;
};

}  // namespace tonewhirl
