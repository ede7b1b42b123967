// SPDX-License-Identifier: ISC
// The one thread on which every instrument instance is created and freed.
// Some instruments tie what they make while being created to that thread
// (Qt-based ones make their QApplication there) and crash when freed on
// another, or when that thread is gone by the time the process exits. So
// the thread lives until the process ends.
//
// Threads: any.
#pragma once

#include <functional>

namespace tonewhirl::instrument_thread {

void post(std::function<void()> work);
// Runs work there and waits; runs it at once when called there.
void runAndWait(const std::function<void()>& work);

}  // namespace tonewhirl::instrument_thread
