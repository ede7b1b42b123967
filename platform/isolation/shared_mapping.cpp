// SPDX-License-Identifier: ISC
#include "platform/isolation/shared_mapping.hpp"

#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

namespace tonewhirl {
namespace {

// Makes or opens the memory file behind one InstrumentBlock and maps it shared, so that two
// processes work on the same bytes. Creating sizes a new file and constructs the block in it;
// mapping an existing one checks its size, then its layout, before giving the block out. The
// SharedBlock holds the descriptor and the mapping together, and unmaps at its end.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + g_strerror(errno)); }

InstrumentBlock* mapBlock(int fd) {
  void* at = mmap(nullptr, sizeof(InstrumentBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) fail("Couldn't map the instrument's memory");
  return static_cast<InstrumentBlock*>(at);
}

}  // namespace

SharedBlock SharedBlock::create() {
  UniqueFd fd(memfd_create("tonewhirl-instrument", MFD_CLOEXEC));
  if (!fd) fail("Couldn't make memory for the instrument");
  if (ftruncate(fd.get(), sizeof(InstrumentBlock)) != 0) fail("Couldn't size the instrument's memory");
  // Default-initialised: the recording's ring stays untouched, and so costs
  // no memory, unless something is recorded.
  auto* block = new (mapBlock(fd.get())) InstrumentBlock;
  return SharedBlock(std::move(fd), block);
}

SharedBlock SharedBlock::map(UniqueFd fd) {
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) fail("Couldn't look at the instrument's memory");
  // Checked before mapping, because touching pages beyond the end of a shorter file raises SIGBUS.
  if (info.st_size != static_cast<off_t>(sizeof(InstrumentBlock))) {
    throw std::runtime_error("The instrument's memory has the wrong size.");
  }
  InstrumentBlock* block = mapBlock(fd.get());
  if (block->layout != InstrumentBlock::kLayout) {
    // No SharedBlock owns the mapping yet, so no destructor would unmap it.
    munmap(block, sizeof(InstrumentBlock));
    throw std::runtime_error("The instrument's memory has another layout.");
  }
  return SharedBlock(std::move(fd), block);
}

// The source is left with a null block_, which its destructor skips, so the mapping is released
// once.
SharedBlock::SharedBlock(SharedBlock&& other) noexcept
    : fd_(std::move(other.fd_)), block_(std::exchange(other.block_, nullptr)) {}

SharedBlock::~SharedBlock() {
  if (block_) munmap(block_, sizeof(InstrumentBlock));
}

}  // namespace tonewhirl
