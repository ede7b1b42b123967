// SPDX-License-Identifier: ISC
// Render thread: treat denormal floats as zero. Instruments' decaying
// filters otherwise fall into denormals, which cost some processors a
// hundred times the work of a normal number.
#pragma once

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tonewhirl {

inline void flushDenormalsToZero_rt() {
#if defined(__SSE__)
  constexpr unsigned kFlushToZero = 0x8000;
  constexpr unsigned kDenormalsAreZero = 0x0040;
  // Setting the register waits for everything before it to finish; the
  // thread keeps it from one cycle to the next, so it seldom needs setting.
  if (const unsigned csr = _mm_getcsr();
      (csr & (kFlushToZero | kDenormalsAreZero)) != (kFlushToZero | kDenormalsAreZero)) {
    _mm_setcsr(csr | kFlushToZero | kDenormalsAreZero);
  }
#endif
}

}  // namespace tonewhirl
