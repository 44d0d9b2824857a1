// The byte store under a database: positioned reads and writes, length changes, sync, close and byte-range locks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "vorn/error.hpp"

namespace vorn {

// One bound of a lock range.
struct LockBound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  uint64_t value = 0;

  static LockBound included(uint64_t v) { return {Kind::Included, v}; }
  static LockBound excluded(uint64_t v) { return {Kind::Excluded, v}; }
  static LockBound unbounded() { return {Kind::Unbounded, 0}; }
  friend bool operator==(const LockBound& a, const LockBound& b) {
    return a.kind == b.kind && (a.kind == Kind::Unbounded || a.value == b.value);
  }
};

// A byte range given by two bounds. Compared as the exact pair: `0..` and `..` cover the same bytes but differ.
struct LockRange {
  LockBound start;
  LockBound end;

  static LockRange full() { return {LockBound::unbounded(), LockBound::unbounded()}; }  // ..
  static LockRange from(uint64_t s) { return {LockBound::included(s), LockBound::unbounded()}; }  // s..
  static LockRange span(uint64_t s, uint64_t e) { return {LockBound::included(s), LockBound::excluded(e)}; }  // s..e
  static LockRange span_inclusive(uint64_t s, uint64_t e) {  // s..=e
    return {LockBound::included(s), LockBound::included(e)};
  }
  // `..` or `0..`: a range that covers the whole file.
  bool is_whole_file() const {
    return end.kind == LockBound::Kind::Unbounded &&
           (start.kind == LockBound::Kind::Unbounded ||
            (start.kind == LockBound::Kind::Included && start.value == 0));
  }
  friend bool operator==(const LockRange& a, const LockRange& b) { return a.start == b.start && a.end == b.end; }
  std::string debug() const;
};

struct LockRangeHash {
  size_t operator()(const LockRange& r) const noexcept;
};

template <class T>
using IoResult = std::expected<T, IoError>;
template <class T>
using LockResult = std::expected<T, BackendError>;

// Objects are shared between threads; implementations synchronise internally.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  virtual std::string debug() const = 0;
  virtual IoResult<uint64_t> len() const = 0;
  // Fills the whole destination from the offset.
  virtual IoResult<void> read(uint64_t offset, std::span<uint8_t> out) const = 0;
  // Grows (new bytes read as zero) or truncates.
  virtual IoResult<void> set_len(uint64_t len) = 0;
  virtual IoResult<void> sync_data() = 0;
  virtual IoResult<void> write(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes the parts one after another from the offset, as one call where the backend can. The default writes
  // each part with `write`; an error may leave any prefix of the parts written.
  virtual IoResult<void> write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> parts);
  // Releases what the backend holds (locks).
  virtual IoResult<void> close() = 0;

  // The lock operations fail with BackendError::Unsupported unless the backend implements them.
  virtual LockResult<bool> try_lock_range(const LockRange& range);
  virtual LockResult<bool> try_lock_shared_range(const LockRange& range);
  virtual LockResult<void> lock_range(const LockRange& range);
  virtual LockResult<void> lock_shared_range(const LockRange& range);
  virtual LockResult<void> unlock_range(const LockRange& range);
  // True when another holder has a lock that conflicts with an exclusive lock on the range.
  virtual LockResult<bool> query_lock_range(const LockRange& range);
};

}  // namespace vorn
