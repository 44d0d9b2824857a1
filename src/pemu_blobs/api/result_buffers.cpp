// Spare result buffers of whole-blob reads.
#include "pemu_blobs/api/result_buffers.hpp"

#include <algorithm>
#include <mutex>

namespace pemu::blobs::api {

struct ResultBuffers::State {
  size_t min_bytes;
  size_t max_bytes;
  size_t max_spare;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> spare;  // guarded by mu

  void give_back(std::vector<uint8_t>* buffer) {
    std::unique_ptr<std::vector<uint8_t>> owned(buffer);
    const size_t cap = owned->capacity();
    if (cap < min_bytes || cap > max_bytes) return;
    owned->clear();
    std::lock_guard l(mu);
    if (spare.size() < max_spare) {
      spare.push_back(std::move(owned));
      return;
    }
    // Full: the larger buffer serves more reads. The one dropped is freed after the lock is let go.
    auto smallest = std::min_element(spare.begin(), spare.end(),
                                     [](const auto& a, const auto& b) { return a->capacity() < b->capacity(); });
    if ((*smallest)->capacity() < cap) std::swap(*smallest, owned);
  }
};

ResultBuffers::ResultBuffers(size_t min_bytes, size_t max_bytes, size_t max_spare)
    : state_(std::make_shared<State>()) {
  state_->min_bytes = min_bytes;
  state_->max_bytes = max_bytes;
  state_->max_spare = max_spare;
}

ResultBuffers::Taken ResultBuffers::take(size_t bytes) {
  std::unique_ptr<std::vector<uint8_t>> buffer;
  if (bytes >= state_->min_bytes) {
    std::lock_guard l(state_->mu);
    auto& spare = state_->spare;
    auto best = spare.end();
    for (auto it = spare.begin(); it != spare.end(); ++it) {
      const size_t cap = (*it)->capacity();
      if (cap >= bytes && cap / 2 <= bytes && (best == spare.end() || cap < (*best)->capacity())) best = it;
    }
    if (best != spare.end()) {
      buffer = std::move(*best);
      spare.erase(best);
    }
  }
  const bool reused = buffer != nullptr;
  if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>();
  // The deleter keeps the state alive; the mutex orders every access of the last holder before the next use.
  std::shared_ptr<std::vector<uint8_t>> shared(buffer.release(),
                                               [state = state_](std::vector<uint8_t>* b) { state->give_back(b); });
  return Taken{std::move(shared), reused};
}

size_t ResultBuffers::spare() const {
  std::lock_guard l(state_->mu);
  return state_->spare.size();
}

ResultBuffers& ResultBuffers::whole_blob_reads() {
  static ResultBuffers buffers(size_t{4} << 20, size_t{64} << 20, 1);
  return buffers;
}

}  // namespace pemu::blobs::api
