// Reader slots of the left-right maps (one per thread while free ones last, returned when the thread ends) and
// the process-wide barrier their writers use.
#include "pemu_base/left_right.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bitset>
#include <cstdlib>
#include <mutex>

namespace pemu_base::detail {

namespace {

std::mutex g_slots_mu;
std::bitset<kOwnedSlots> g_taken;  // guarded by g_slots_mu

// Gives the thread's owned slot back when the thread ends. A thread ends outside any read, so every map's
// announcement in the slot is 0 for its next owner.
struct SlotRelease {
  std::size_t slot = kNoSlot;
  ~SlotRelease() {
    if (slot >= kOwnedSlots) return;
    std::lock_guard lock(g_slots_mu);
    g_taken.reset(slot);
    t_slot = kNoSlot;
  }
};

}  // namespace

std::size_t assign_slot() {
  thread_local SlotRelease release;
  std::size_t slot = kSharedSlot;
  {
    std::lock_guard lock(g_slots_mu);
    for (std::size_t i = 0; i < kOwnedSlots; ++i) {
      if (!g_taken.test(i)) {
        g_taken.set(i);
        slot = i;
        break;
      }
    }
  }
  release.slot = slot;
  t_slot = slot;
  return slot;
}

bool asymmetric_barriers_available() {
  static const bool available = [] {
    const long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return available;
}

void heavy_barrier(bool asymmetric) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Registered before any map could use it, so the call cannot fail with EPERM; anything else would leave
  // readers unordered, which is not a state to continue from.
  if (asymmetric && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) std::abort();
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace pemu_base::detail
