// The select arm of a deadline.
#include "base/async/deadline_arm.hpp"

namespace base::async {

// Compares the clock with the deadline, and while a select is parked keeps one clock call that
// notifies its hook through a shared slot.
DeadlineArm::DeadlineArm(Clock& clock, TimePoint deadline) : clock_(&clock), deadline_(deadline) {}

std::optional<TimePoint> DeadlineArm::poll() {
  if (clock_->now() >= deadline_) return deadline_;
  return std::nullopt;
}

bool DeadlineArm::watch(detail::Waiters::Hook* hook) {
  if (clock_->now() >= deadline_) return true;
  if (!slot_) slot_ = std::make_shared<Slot>();
  {
    std::lock_guard g(slot_->mu);
    slot_->hook = hook;
  }
  id_ = clock_->call_at(deadline_, [slot = slot_] {
    std::lock_guard g(slot->mu);
    if (slot->hook) slot->hook->notify();
  });
  // Catches a deadline that passed during registration; id_ stays set, so unwatch still cancels.
  return clock_->now() >= deadline_;
}

void DeadlineArm::unwatch(detail::Waiters::Hook*) {
  if (!id_) return;
  {
    // Taking the lock waits out a notify in progress, so the hook goes unused afterwards.
    std::lock_guard g(slot_->mu);
    slot_->hook = nullptr;
  }
  clock_->cancel_call(*id_);
  id_.reset();
}

}  // namespace base::async
