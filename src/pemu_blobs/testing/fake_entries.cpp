// The in-memory entry store of the blob entity tests.
#include "pemu_blobs/testing/fake_entries.hpp"

namespace pemu::blobs::testing {

// Keeps entries in a map and lets a test steer and count the traffic to it. Lookups answer at
// once, while set and update share one path, write, which counts the call, waits out a hold, then
// fails or stores. One mutex guards the map, counters and switches, and it is never held across a
// wait.
asio::awaitable<std::expected<std::optional<FakeEntries::EntryState>, FakeEntries::IoError>> FakeEntries::get(Hash hash) {
  std::lock_guard l(mu_);
  ++gets_;
  auto it = entries_.find(hash);
  if (it == entries_.end()) co_return std::optional<EntryState>();
  co_return std::optional<EntryState>(it->second);
}

asio::awaitable<std::expected<void, FakeEntries::IoError>> FakeEntries::set(Hash hash, EntryState state) {
  return write(hash, std::move(state));
}

asio::awaitable<std::expected<void, FakeEntries::IoError>> FakeEntries::update(Hash hash, EntryState state) {
  return write(hash, std::move(state));
}

asio::awaitable<std::expected<void, FakeEntries::IoError>> FakeEntries::write(Hash hash, EntryState state) {
  const Hash h = hash;
  {
    std::lock_guard l(mu_);
    ++writes_;
  }
  for (;;) {
    // The waiter is made before hold_ is read. Made after the check, it could miss a
    // release_writes that ran in between, and the write would stay waiting.
    auto released = released_->notified();
    {
      std::lock_guard l(mu_);
      if (!hold_) break;
    }
    co_await std::move(released);
  }
  std::lock_guard l(mu_);
  // Looked at after the hold, so an error set while a write waits still hits it. A failed write
  // has been counted but changes no entry and leaves no mark.
  if (fail_) co_return std::unexpected(*fail_);
  auto it = entries_.find(h);
  // A partial state never replaces a complete one.
  if (it == entries_.end() || !it->second.is_complete() || state.is_complete()) entries_.insert_or_assign(h, state);
  if (state.is_complete() && fs_) fs_->mark("complete " + h.to_hex());
  co_return std::expected<void, IoError>{};
}

std::optional<FakeEntries::EntryState> FakeEntries::entry(const Hash& hash) const {
  std::lock_guard l(mu_);
  auto it = entries_.find(hash);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Seeds an entry directly: it is not counted, held or failed, and it may replace a complete entry
// with a partial one.
void FakeEntries::put(const Hash& hash, EntryState state) {
  std::lock_guard l(mu_);
  entries_.insert_or_assign(hash, std::move(state));
}

int FakeEntries::gets() const {
  std::lock_guard l(mu_);
  return gets_;
}

int FakeEntries::writes() const {
  std::lock_guard l(mu_);
  return writes_;
}

void FakeEntries::record_into(std::shared_ptr<store::fs::testing::RecordingFileSystem> fs) {
  std::lock_guard l(mu_);
  fs_ = std::move(fs);
}

void FakeEntries::fail_writes(std::optional<IoError> error) {
  std::lock_guard l(mu_);
  fail_ = std::move(error);
}

void FakeEntries::hold_writes() {
  std::lock_guard l(mu_);
  hold_ = true;
}

void FakeEntries::release_writes() {
  {
    std::lock_guard l(mu_);
    hold_ = false;
  }
  // hold_ is already false here, so a woken write that checks it again leaves its loop.
  released_->notify_waiters();
}

}  // namespace pemu::blobs::testing
