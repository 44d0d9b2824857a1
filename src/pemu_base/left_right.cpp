// Reader slots of the left-right maps: one per thread while free ones last, returned when the thread ends.
#include "pemu_base/left_right.hpp"

#include <bitset>
#include <mutex>

namespace pemu_base::detail {

namespace {

std::mutex g_slots_mu;
std::bitset<kOwnedSlots> g_taken;  // guarded by g_slots_mu

// Gives the thread's owned slot back when the thread ends. A thread ends outside any read, so the slot's counts
// are zero for its next owner.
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

}  // namespace pemu_base::detail
