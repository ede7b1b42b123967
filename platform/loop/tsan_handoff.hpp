// SPDX-License-Identifier: ISC
// Marks where an object passes between threads through GLib. Debian's GLib
// is not built for ThreadSanitizer, so the locks under its sources, queues
// and wake-ups are invisible to it; without these marks every object handed
// over that way looks raced. Without ThreadSanitizer both do nothing.
// Any thread.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TONEWHIRL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TONEWHIRL_TSAN 1
#endif
#endif

#if defined(TONEWHIRL_TSAN)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace tonewhirl {

// Before giving object to GLib for another thread: what this thread wrote
// so far happens before that thread's takeOver of the same object.
inline void handOver(const void* object) noexcept {
#if defined(TONEWHIRL_TSAN)
  __tsan_release(const_cast<void*>(object));
#else
  (void)object;
#endif
}

// On the thread that GLib handed object to, before using it.
inline void takeOver(const void* object) noexcept {
#if defined(TONEWHIRL_TSAN)
  __tsan_acquire(const_cast<void*>(object));
#else
  (void)object;
#endif
}

}  // namespace tonewhirl
