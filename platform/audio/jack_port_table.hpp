// libjack maps the server's port table, a shared segment of about 100 MB
// (a slot for every port the server may have, with its buffer), and locks
// it. jack_get_ports() reads every slot, so one listing leaves a page in
// each of thousands of slots touched by this process. On a virtual machine
// that shadows the guest's page tables, each pass of the kernel's memory
// monitor then costs the first of our threads to run after it, JACK's
// process thread, about half a millisecond (bench/README.md).
// Unmapping the table and having the kernel map it again keeps it present
// and locked, as libjack wants it, with no page of it touched by us.
//
// Threads: any non-real-time thread. Until the kernel has mapped a page
// again, a process thread that reads it takes a page fault: while our ports
// are connected to nothing, that costs nothing anyone hears.
#pragma once

namespace tonewhirl {

void remapJackPortTable();

}  // namespace tonewhirl
