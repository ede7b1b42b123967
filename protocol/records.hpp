// SPDX-License-Identifier: ISC
#include "tonewhirl/records.hpp"  // moved there: the installed client API
