// SPDX-License-Identifier: ISC
#include "tonewhirl/host_clock.hpp"  // moved there: the installed client API
