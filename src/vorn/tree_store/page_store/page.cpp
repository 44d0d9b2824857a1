// The write transaction's page tracker.
#include "vorn/tree_store/page_store/page.hpp"

#include "vorn/tree_store/page_store/fatal.hpp"

namespace vorn::tree_store::page_store {

PageTracker::PageTracker() : policy_(PageSet{}) {}

void PageTracker::insert(PageNumber page) {
  // This check is only a shortcut. A call that passes it just before disable() finishes finds
  // Disabled under the mutex and does nothing.
  if (!active_.load(std::memory_order_acquire)) return;
  std::lock_guard g(mutex_);
  if (std::holds_alternative<Closed>(policy_)) fatal("Page tracker is closed");
  if (auto* set = std::get_if<PageSet>(&policy_)) {
    if (!set->insert(page).second) fatal("page tracked twice");
  }
}

void PageTracker::remove(PageNumber page) {
  if (!active_.load(std::memory_order_acquire)) return;
  std::lock_guard g(mutex_);
  if (std::holds_alternative<Closed>(policy_)) fatal("Page tracker is closed");
  if (auto* set = std::get_if<PageSet>(&policy_)) {
    // The set must match exactly what is held, so a second removal of the same page is fatal too.
    if (set->erase(page) != 1) fatal("removal of an untracked page");
  }
}

std::expected<PageSet, StorageError> PageTracker::close() {
  // Turns the flag back on after a disable(), so that later inserts and removals reach the Closed
  // check instead of returning early.
  active_.store(true, std::memory_order_release);
  std::lock_guard g(mutex_);
  if (std::holds_alternative<Closed>(policy_)) fatal("Page tracker is closed");
  PageSet out;
  // A disabled tracker has no set, so the caller gets an empty one.
  if (auto* set = std::get_if<PageSet>(&policy_)) out = std::move(*set);
  policy_ = Closed{};
  return out;
}

void PageTracker::disable() {
  {
    std::lock_guard g(mutex_);
    policy_ = Disabled{};
  }
  active_.store(false, std::memory_order_release);
}

// Also true once the tracker is disabled or closed, as neither state holds a set.
bool PageTracker::is_empty() {
  std::lock_guard g(mutex_);
  auto* set = std::get_if<PageSet>(&policy_);
  return !set || set->empty();
}

}  // namespace vorn::tree_store::page_store
