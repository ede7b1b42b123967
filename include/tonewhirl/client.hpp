// SPDX-License-Identifier: ISC
// The Tonewhirl sound host client library: records, the host clock, errors
// and sessions.
#pragma once

#include "tonewhirl/errors.hpp"
#include "tonewhirl/host_clock.hpp"
#include "tonewhirl/records.hpp"
#include "tonewhirl/session.hpp"
