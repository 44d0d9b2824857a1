// Fault-injecting and crash-simulating test backends.
#include "vorn/testing/fault_backend.hpp"

#include <algorithm>
#include <cstring>

namespace vorn::testing {

namespace {
// Provides two storage backends for failure tests. The first numbers the calls of each operation
// kind and fails chosen ones before they reach the wrapped backend. The second keeps two images in
// memory: writes and resizes change the current one, and only a sync carries them to the durable
// one. Once its cut is reached, file operations fail for good, while the image getters still work
// so that a test can reopen from what survived. One mutex guards all of its state.
IoError injected_error() { return IoError::make(IoErrorKind::Other, "injected I/O failure"); }
IoError crashed_error() { return IoError::make(IoErrorKind::Other, "simulated power cut"); }
// Compares `n` with the space left instead of adding it to `offset`, which could overflow. An
// empty range exactly at the end is in bounds.
bool in_bounds(uint64_t offset, uint64_t n, uint64_t size) { return offset <= size && n <= size - offset; }
}  // namespace

// `n` counts from now: after 5 calls, n = 1 fails the 6th, and with `sticky` every later one too.
// The sticky flag is stored first, so a call that sees the new target also sees the matching flag.
void FaultyBackend::fail_nth(FaultOp op, uint64_t n, bool sticky) {
  const size_t i = static_cast<size_t>(op);
  sticky_[i].store(sticky);
  fail_at_[i].store(counts_[i].load() + n);
}

// Zero means disarmed. Call counts and the injected total are kept.
void FaultyBackend::heal() {
  for (auto& f : fail_at_) f.store(0);
}

bool FaultyBackend::should_fail(FaultOp op) const {
  const size_t i = static_cast<size_t>(op);
  // Every call is counted, armed or not. The atomic increment gives each call its own number, so
  // with concurrent callers just one matches the target.
  const uint64_t call = counts_[i].fetch_add(1) + 1;
  const uint64_t at = fail_at_[i].load();
  const bool fail = at != 0 && (call == at || (sticky_[i].load() && call > at));
  if (fail) injected_.fetch_add(1);
  return fail;
}

IoResult<void> FaultyBackend::read(uint64_t offset, std::span<uint8_t> out) const {
  if (should_fail(FaultOp::Read)) return std::unexpected(injected_error());
  return inner_->read(offset, out);
}
IoResult<void> FaultyBackend::set_len(uint64_t len) {
  if (should_fail(FaultOp::SetLen)) return std::unexpected(injected_error());
  return inner_->set_len(len);
}
IoResult<void> FaultyBackend::sync_data() {
  if (should_fail(FaultOp::Sync)) return std::unexpected(injected_error());
  return inner_->sync_data();
}
IoResult<void> FaultyBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  if (should_fail(FaultOp::Write)) return std::unexpected(injected_error());
  return inner_->write(offset, data);
}

IoResult<void> FaultyBackend::write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  // A vectored write counts as a single Write, however many parts it has.
  if (should_fail(FaultOp::Write)) return std::unexpected(injected_error());
  return inner_->write_vectored(offset, parts);
}

// --- CrashBackend -------------------------------------------------------------------------------------------

void CrashBackend::cut_after_writes(uint64_t n) {
  std::lock_guard g(mutex_);
  // Allows `n` more writes. With 3 done and n = 2, the 4th and 5th pass and the next is refused; n
  // = 0 refuses the very next one.
  cut_ = writes_ + n;
}
void CrashBackend::cut_after_ops(uint64_t n) {
  std::lock_guard g(mutex_);
  // This budget is shared by writes, resizes and syncs; reads and length queries do not use it up.
  ops_cut_ = ops_ + n;
}
uint64_t CrashBackend::ops() const {
  std::lock_guard g(mutex_);
  return ops_;
}
// Call with the mutex held. The limits are tested before counting, so the refused operation is not
// included in the totals. The write limit is tripped only by a write, so syncs and resizes still
// pass until then.
bool CrashBackend::count_op(bool is_write) {
  if ((is_write && writes_ >= cut_) || ops_ >= ops_cut_) {
    crashed_ = true;
    return false;
  }
  ++ops_;
  if (is_write) ++writes_;
  return true;
}
bool CrashBackend::crashed() const {
  std::lock_guard g(mutex_);
  return crashed_;
}
uint64_t CrashBackend::writes() const {
  std::lock_guard g(mutex_);
  return writes_;
}
std::vector<uint8_t> CrashBackend::durable_image() const {
  std::lock_guard g(mutex_);
  return durable_;
}
std::vector<uint8_t> CrashBackend::current_image() const {
  std::lock_guard g(mutex_);
  return current_;
}

IoResult<uint64_t> CrashBackend::len() const {
  std::lock_guard g(mutex_);
  if (crashed_) return std::unexpected(crashed_error());
  return current_.size();
}

IoResult<void> CrashBackend::read(uint64_t offset, std::span<uint8_t> out) const {
  std::lock_guard g(mutex_);
  if (crashed_) return std::unexpected(crashed_error());
  // A read that runs past the end fails as a whole and leaves `out` untouched.
  if (!in_bounds(offset, out.size(), current_.size()))
    return std::unexpected(IoError::make(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  if (!out.empty()) std::memcpy(out.data(), current_.data() + offset, out.size());
  return {};
}

void CrashBackend::mark_changed(uint64_t offset, uint64_t n) {
  // Without this, `offset + n - 1` would wrap around for an empty write at offset 0.
  if (n == 0) return;
  const uint64_t last = (offset + n - 1) / kBlock;
  if (block_changed_.size() <= last) block_changed_.resize(last + 1, false);
  for (uint64_t b = offset / kBlock; b <= last; ++b) {
    // Each block is listed once between syncs, however often it is written.
    if (block_changed_[b]) continue;
    block_changed_[b] = true;
    changed_blocks_.push_back(b);
  }
}

IoResult<void> CrashBackend::set_len(uint64_t len) {
  std::lock_guard g(mutex_);
  if (crashed_ || !count_op(false)) return std::unexpected(crashed_error());
  current_.resize(len, 0);
  // Remembers the shortest length since the last sync. Bytes past it were cut off at some point,
  // so their old durable content must not return when the file grows again.
  kept_since_sync_ = std::min(kept_since_sync_, len);
  return {};
}

IoResult<void> CrashBackend::sync_data() {
  std::lock_guard g(mutex_);
  // A sync refused here leaves the durable image as the previous sync made it.
  if (crashed_ || !count_op(false)) return std::unexpected(crashed_error());
  // Past kept_since_sync_, current_ holds zeros from growing or bytes written since, which are in changed blocks.
  durable_.resize(std::min<uint64_t>(durable_.size(), kept_since_sync_));
  // Cutting first and then growing zeroes the regrown part: after 100 durable bytes, a shrink to
  // 40 and growth to 80, bytes 40 to 79 become zero before changed blocks are copied.
  durable_.resize(current_.size(), 0);
  for (const uint64_t b : changed_blocks_) {
    block_changed_[b] = false;
    const uint64_t lo = b * kBlock;
    // A block written and then cut off by a shrink has nothing to copy, but its flag is already
    // cleared for the next round.
    if (lo >= current_.size()) continue;
    const uint64_t hi = std::min<uint64_t>(lo + kBlock, current_.size());
    std::memcpy(durable_.data() + lo, current_.data() + lo, hi - lo);
  }
  changed_blocks_.clear();
  kept_since_sync_ = current_.size();
  return {};
}

IoResult<void> CrashBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard g(mutex_);
  // A refused write changes nothing, so the cut falls between writes and never inside one.
  if (crashed_ || !count_op(true)) return std::unexpected(crashed_error());
  if (data.size() > SIZE_MAX - offset)
    return std::unexpected(IoError::make(IoErrorKind::InvalidInput, "write offset out of range"));
  // Writing past the end grows the file and fills the gap with zeros.
  if (offset + data.size() > current_.size()) current_.resize(offset + data.size(), 0);
  if (!data.empty()) std::memcpy(current_.data() + offset, data.data(), data.size());
  mark_changed(offset, data.size());
  return {};
}

}  // namespace vorn::testing
