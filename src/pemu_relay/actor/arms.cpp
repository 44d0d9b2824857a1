// The movable timer arm.
#include "pemu_relay/actor/arms.hpp"

namespace pemu::relay::actor {

// Every arming gets its own State, so a call from an earlier arming that is already running marks
// only the State it captured and cannot make the new timer ready.
void Deadline::reset(base::async::TimePoint at) {
  disarm();
  st_ = std::make_shared<State>();
  at_ = at;
  id_ = clock_->call_at(at, [st = st_] {
    std::lock_guard l(st->mu);
    st->fired = true;
    if (st->hook) st->hook->notify();
  });
}

void Deadline::disarm() {
  if (st_) clock_->cancel_call(id_);
  st_.reset();
  at_.reset();
}

std::optional<std::monostate> Deadline::Arm::poll() {
  if (!st) return std::nullopt;
  std::lock_guard l(st->mu);
  if (st->fired) return std::monostate{};
  return std::nullopt;
}

bool Deadline::Arm::watch(Hook* h) {
  if (!st) return false;
  // Storing the hook and reading fired under one lock means a timer firing just after poll is
  // still reported.
  std::lock_guard l(st->mu);
  st->hook = h;
  return st->fired;
}

void Deadline::Arm::unwatch(Hook*) {
  if (!st) return;
  std::lock_guard l(st->mu);
  st->hook = nullptr;
}

}  // namespace pemu::relay::actor
