// Spare large result buffers for whole-blob reads: a large buffer comes back when the last holder of it lets go,
// so that the next large read fills memory that is already faulted in instead of fresh pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pemu::blobs::api {

class ResultBuffers {
 public:
  // Buffers whose capacity lies in [min_bytes, max_bytes] are kept when let go, at most max_spare of them; the
  // rest are freed.
  ResultBuffers(size_t min_bytes, size_t max_bytes, size_t max_spare);

  struct Taken {
    // Empty; returns here when the last copy of it, or of a const pointer made from it, is dropped (also after the
    // holder object is gone).
    std::shared_ptr<std::vector<uint8_t>> buffer;
    // Whether its capacity already holds `bytes` (then its pages were written before: no fresh faults).
    bool reused = false;
  };
  // The smallest spare buffer with room for `bytes` and at most twice that, or a new empty one; a read below
  // min_bytes never takes a spare (it would hold far more memory than it uses, and keep it from a large read).
  Taken take(size_t bytes);

  size_t spare() const;

  // The holder of get_bytes' results: buffers of 4 MiB to 64 MiB, one kept.
  static ResultBuffers& whole_blob_reads();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pemu::blobs::api
