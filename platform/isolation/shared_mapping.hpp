// SPDX-License-Identifier: ISC
// An InstrumentBlock in memory that a child process maps too: made with
// memfd_create, handed over as a descriptor.
//
// Threads: any; the block itself says who may touch what.
#pragma once

#include "platform/ipc/unique_fd.hpp"
#include "platform/isolation/instrument_block.hpp"

namespace tonewhirl {

class SharedBlock {
 public:
  // A fresh block. Throws std::runtime_error when there is no memory for it.
  static SharedBlock create();
  // The block behind fd, as the service made it. Throws std::runtime_error
  // when fd holds no such block.
  static SharedBlock map(UniqueFd fd);

  SharedBlock(SharedBlock&& other) noexcept;
  SharedBlock& operator=(SharedBlock&&) = delete;
  SharedBlock(const SharedBlock&) = delete;
  ~SharedBlock();

  InstrumentBlock& block() { return *block_; }
  int fd() const { return fd_.get(); }

 private:
  SharedBlock(UniqueFd fd, InstrumentBlock* block) : fd_(std::move(fd)), block_(block) {}

  UniqueFd fd_;
  InstrumentBlock* block_;
};

}  // namespace tonewhirl
