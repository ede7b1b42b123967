// SPDX-License-Identifier: ISC
// A last log line when a fatal signal ends the process: which instrument
// was loaded, since an instrument's code is what usually takes us down.
// The process then ends by that signal, so its exit status tells it apart
// from a clean stop.
//
// Threads: installCrashReport() once on the main thread at start-up;
// setCrashSubject() on the main thread; the report itself on whichever
// thread the signal hits.
#pragma once

#include <string>

namespace tonewhirl {

// What a crash ends: the service, or an instrument's own process.
enum class CrashScope { service, instrumentProcess };

// subsystem: the service identifier the log lines carry.
void installCrashReport(const std::string& subsystem, CrashScope ending = CrashScope::service);
// The instrument loaded now; empty when none is.
void setCrashSubject(const std::string& instrumentName);

}  // namespace tonewhirl
