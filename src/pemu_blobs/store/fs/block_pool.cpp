// The export block pool.
#include "pemu_blobs/store/fs/block_pool.hpp"

#include <mutex>

namespace pemu::blobs::store::fs {

struct BlockPool::State {
  size_t max_spare;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> spare;  // guarded by mu

  void give_back(std::vector<uint8_t>* block) {
    std::unique_ptr<std::vector<uint8_t>> owned(block);
    std::lock_guard l(mu);
    if (spare.size() < max_spare) spare.push_back(std::move(owned));
  }
};

BlockPool::BlockPool(size_t block_bytes, size_t max_spare)
    : block_bytes_(block_bytes), state_(std::make_shared<State>()) {
  state_->max_spare = max_spare;
}

std::shared_ptr<std::vector<uint8_t>> BlockPool::take() {
  std::unique_ptr<std::vector<uint8_t>> block;
  {
    std::lock_guard l(state_->mu);
    if (!state_->spare.empty()) {
      block = std::move(state_->spare.back());
      state_->spare.pop_back();
    }
  }
  if (!block) block = std::make_unique<std::vector<uint8_t>>(block_bytes_);
  // The deleter keeps the pool's state alive: a block may come back after the pool object is gone. The mutex
  // orders every access of the last holder before the block's next use.
  return std::shared_ptr<std::vector<uint8_t>>(block.release(), [state = state_](std::vector<uint8_t>* b) {
    state->give_back(b);
  });
}

size_t BlockPool::spare() const {
  std::lock_guard l(state_->mu);
  return state_->spare.size();
}

BlockPool& BlockPool::exports() {
  static BlockPool pool(size_t{1} << 20, 16);
  return pool;
}

}  // namespace pemu::blobs::store::fs
