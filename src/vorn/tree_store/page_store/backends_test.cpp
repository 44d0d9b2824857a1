// Storage backends: bounds, lock records, OFD locks with the flock fallback, and the lock protocol at open.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "vorn/tree_store/page_store/checked_backend.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"
#include "vorn/tree_store/page_store/file_backend/range_lock.hpp"
#include "vorn/tree_store/page_store/file_locks.hpp"
#include "vorn/tree_store/page_store/in_memory_backend.hpp"

namespace vorn::tree_store::page_store {
namespace {

constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
// 2^63 is one more than the largest signed 64-bit offset, so a range starting here cannot be
// expressed in l_start and flock_struct has to refuse it.
constexpr uint64_t B63 = uint64_t{1} << 63;

// Owns the path, not a descriptor. Each call to open or open_with makes a new open file
// description, and OFD locks and flock both belong to that description, so two backends from one
// TempFile contend with each other even inside one process.
class TempFile {
 public:
  TempFile() {
    char tmpl[] = "/tmp/vorn_backend_XXXXXX";
    // mkstemp creates the file and overwrites the X characters in place, so tmpl has to be a
    // writable array and is copied to path_ only afterwards.
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  std::unique_ptr<FileBackend> open() const {
    auto b = FileBackend::open(path_);
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
  }
  // Record lock requests of this backend go through call, so a test can count them, refuse them or
  // make chosen ones fail. flock does not pass through it, which is why the marker test can see a
  // refusal with a count of zero.
  std::unique_ptr<FileBackend> open_with(LockCall call) const {
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return FileBackend::from_file_with_lock_call(fd, call);
  }

 private:
  std::string path_;
};

TEST(InMemoryBackend, BoundsAndGrowth) {
  InMemoryBackend b;
  std::vector<uint8_t> buf(4, 0xAA);
  auto w = b.write(0, buf);
  ASSERT_FALSE(w);  // never grows on write
  EXPECT_EQ(w.error().message(), "Index out-of-range.");
  EXPECT_EQ(w.error().kind, IoErrorKind::InvalidInput);
  ASSERT_TRUE(b.set_len(8));
  // Filled with 0xFF first, so the zeros found after the read must come from the backend: growth
  // by set_len exposes zeroed bytes.
  std::vector<uint8_t> out(8, 0xFF);
  ASSERT_TRUE(b.read(0, out));
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0));
  ASSERT_TRUE(b.write(4, buf));
  ASSERT_TRUE(b.read(4, std::span(out).first(4)));
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_TRUE(b.read(8, std::span(out).first(0)));
  // MAX - 1 plus 4 wraps to 2, which is below the length of 8, so a bounds check on the wrapped
  // sum would accept this read.
  EXPECT_FALSE(b.read(MAX - 1, std::span(out).first(4)));  // no wrap-around
  EXPECT_FALSE(b.write(MAX - 1, buf));
  EXPECT_EQ(b.debug(), "InMemoryBackend { len: 8 }");
  EXPECT_EQ(b.try_lock_range(LockRange::full()).error().kind(), BackendError::Unsupported);
  ASSERT_TRUE(b.set_len(2));
  EXPECT_EQ(*b.len(), 2u);
}

TEST(FileBackend, PositionedIo) {
  TempFile f;
  auto b = f.open();
  std::vector<uint8_t> data{1, 2, 3, 4, 5};
  ASSERT_TRUE(b->set_len(16));
  ASSERT_TRUE(b->write(10, data));
  ASSERT_TRUE(b->sync_data());
  EXPECT_EQ(*b->len(), 16u);
  std::vector<uint8_t> out(5);
  ASSERT_TRUE(b->read(10, out));
  EXPECT_EQ(out, data);
  EXPECT_TRUE(b->read(16, std::span(out).first(0)));  // zero bytes at the end
  // Asks for bytes 14 to 18 of a 16-byte file. The read has to fail as a whole instead of passing
  // off the two available bytes as a success.
  auto past = b->read(14, out);                        // crosses the end
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, IoErrorKind::UnexpectedEof);
  ASSERT_TRUE(b->set_len(4));
  EXPECT_EQ(*b->len(), 4u);
}

// Parts of assorted lengths (empty ones among them, and more than one pwritev call takes) land back to back.
TEST(Backends, VectoredWriteLandsPartsBackToBack) {
  std::vector<std::vector<uint8_t>> parts;
  // Part i holds 1 + i % 5 bytes of value i mod 256, or nothing when i % 7 is 3: part 4 is five
  // bytes of 4, part 10 is empty. Neighbouring parts differ in value, so a lost or swapped part
  // changes the result.
  for (size_t i = 0; i < 2 * IOV_MAX + 3; ++i) parts.emplace_back(i % 7 == 3 ? 0 : 1 + i % 5, static_cast<uint8_t>(i));
  std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
  std::vector<uint8_t> want;
  for (const auto& p : parts) want.insert(want.end(), p.begin(), p.end());
  const uint64_t at = 5;

  TempFile f;
  auto file = f.open();
  InMemoryBackend memory;
  for (StorageBackend* b : {static_cast<StorageBackend*>(file.get()), static_cast<StorageBackend*>(&memory)}) {
    ASSERT_TRUE(b->set_len(at + want.size() + 3));
    ASSERT_TRUE(b->write_vectored(at, spans)) << b->debug();
    ASSERT_TRUE(b->write_vectored(at, {})) << b->debug();  // nothing to write
    // Takes one byte more on each side than was written. Reading from at - 1 = 4 puts an untouched
    // zero first and last, so a write that strays over either edge shows.
    std::vector<uint8_t> out(want.size() + 2);
    ASSERT_TRUE(b->read(at - 1, out));
    EXPECT_EQ(out.front(), 0) << b->debug();
    EXPECT_EQ(out.back(), 0) << b->debug();
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end() - 1), want) << b->debug();
  }
  // The default writes part by part and stops at the first error.
  InMemoryBackend short_disk;
  // Length 9 leaves four bytes from offset 5. Parts 0 and 1 take 1 + 2 of them, and part 2 needs
  // three more, which would end at 11, so the error comes after some parts have already fitted.
  ASSERT_TRUE(short_disk.set_len(at + 4));
  EXPECT_FALSE(short_disk.write_vectored(at, spans));
}

// A vectored write of several MiB (a commit's pages, or pages of a higher order larger than one write call) lands
// whole and reads back the same after the sync: the file writes it in calls of bounded size, splitting a part
// between calls where it must, and starts writing it back as it goes, at an offset that is not page-aligned.
TEST(FileBackend, LargeVectoredWriteLandsWholeAcrossBatches) {
  constexpr size_t PAGE = 4096;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  std::vector<size_t> pages(3 * IOV_MAX + 17, PAGE);
  // Empty parts sit directly before and after large ones, so code that resumes in the middle of a
  // part must also step over entries that have nothing to write.
  std::vector<size_t> mixed{PAGE, 0, 300 * 1024, 17, (size_t{1} << 20) + 5, 0, 0, 64 * 1024, 64 * 1024 - 1, 3 * PAGE,
                            (size_t{2} << 20)};
  const Case cases[] = {{"3 x IOV_MAX + 17 pages", pages}, {"parts larger than a call, and empty ones", mixed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> parts;
    size_t total = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      parts.emplace_back(c.sizes[i]);
      // Marks one byte in every 512 with a value made from the part and the position, for example
      // 2 * 31 + 2 + 1 = 65 at byte 1024 of part 2, so that misplaced blocks show up.
      for (size_t j = 0; j < c.sizes[i]; j += 512) parts.back()[j] = static_cast<uint8_t>(i * 31 + j / 512 + 1);
      total += c.sizes[i];
    }
    std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
    const uint64_t at = 3 * PAGE + 100;
    TempFile f;
    auto b = f.open();
    // The spare page after the data gives the last edge read a hundred bytes that no part covers;
    // without it that read would run past the end.
    ASSERT_TRUE(b->set_len(at + total + PAGE));
    ASSERT_TRUE(b->write_vectored(at, spans));
    ASSERT_TRUE(b->sync_data());
    uint64_t offset = at;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::vector<uint8_t> out(parts[i].size());
      ASSERT_TRUE(b->read(offset, out));
      ASSERT_EQ(out, parts[i]) << i;
      offset += parts[i].size();
    }
    std::vector<uint8_t> edge(100);
    ASSERT_TRUE(b->read(at - 100, edge));
    EXPECT_EQ(edge, std::vector<uint8_t>(100, 0));
    ASSERT_TRUE(b->read(at + total, edge));
    EXPECT_EQ(edge, std::vector<uint8_t>(100, 0));
  }
}

// One write larger than a write call lands whole.
TEST(FileBackend, LargeSingleWriteLandsWhole) {
  std::vector<uint8_t> data((size_t{1} << 20) + 4097);
  // The i * 7 term repeats every 256 bytes, so i / 4096 is added to tell pages apart: byte 0 is 0,
  // while byte 4096 is 28672 + 1, which is 1 modulo 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  TempFile f;
  auto b = f.open();
  ASSERT_TRUE(b->set_len(data.size() + 200));
  ASSERT_TRUE(b->write(100, data));
  std::vector<uint8_t> out(data.size() + 200);
  ASSERT_TRUE(b->read(0, out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 100), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 100, out.end() - 100), data);
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 100, out.end()), std::vector<uint8_t>(100, 0));
}

TEST(LockRecord, Ranges) {
  struct Case {
    LockRange range;
    bool ok;
    std::string error;
    uint64_t start;
    uint64_t len;
  };
  // A span excludes its end and an inclusive one counts it, so 10 to 20 gives length 10 or 11; an
  // excluded start of 9 becomes 10. An unbounded end gives l_len 0, which fcntl reads as up to the
  // end of the file however far it grows. Excluding MAX as a start, or including it as an end,
  // would need the value 2^64.
  const Case cases[] = {
      {{LockBound::excluded(MAX), LockBound::unbounded()}, false, "empty or unrepresentable lock range", 0, 0},
      {{LockBound::included(0), LockBound::included(MAX)}, false, "empty or unrepresentable lock range", 0, 0},
      {LockRange::span(7, 7), false, "empty or unrepresentable lock range", 0, 0},
      {LockRange::span(8, 7), false, "empty or unrepresentable lock range", 0, 0},
      {LockRange::from(B63), false, "unrepresentable lock range", 0, 0},
      {LockRange::span(0, B63 + 1), false, "empty or unrepresentable lock range", 0, 0},
      {LockRange::from(0), true, "", 0, 0},
      {LockRange::full(), true, "", 0, 0},
      {LockRange::span(10, 20), true, "", 10, 10},
      {LockRange::span_inclusive(10, 20), true, "", 10, 11},
      {{LockBound::excluded(9), LockBound::excluded(20)}, true, "", 10, 10},
      {LockRange::span(0, B63), true, "", 0, B63},
      {LockRange::from(LOCK_BASE + 1024), true, "", LOCK_BASE + 1024, 0},
  };
  for (const auto& c : cases) {
    auto r = flock_struct(F_WRLCK, c.range);
    ASSERT_EQ(r.has_value(), c.ok) << c.range.debug();
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), c.error) << c.range.debug();
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
      continue;
    }
    EXPECT_EQ(static_cast<uint64_t>(r->l_start), c.start) << c.range.debug();
    EXPECT_EQ(static_cast<uint64_t>(r->l_len), c.len) << c.range.debug();
    EXPECT_EQ(r->l_whence, SEEK_SET);
    // Linux wants l_pid to be zero for the OFD lock commands and answers EINVAL otherwise.
    EXPECT_EQ(r->l_pid, 0);
  }
}

TEST(LockRange, ExactPairIdentity) {
  // Both ranges cover the same bytes yet compare unequal, so equality is about the bounds as
  // stated. Code that cares about coverage has to ask is_whole_file.
  EXPECT_FALSE(LockRange::from(0) == LockRange::full());
  EXPECT_TRUE(LockRange::from(0).is_whole_file());
  EXPECT_TRUE(LockRange::full().is_whole_file());
  EXPECT_FALSE(LockRange::from(1).is_whole_file());
}

TEST(FileBackendLocks, SecondOpenerInSameProcess) {
  TempFile f;
  auto a = f.open();
  auto b = f.open();
  EXPECT_EQ(*a->try_lock_range(LockRange::full()), true);
  EXPECT_EQ(*b->try_lock_range(LockRange::full()), false);
  // b holds nothing here, so the conflict it reports is the lock of a. The result is true when
  // another holder is in the way, the opposite sense to try_lock_range.
  EXPECT_EQ(*b->query_lock_range(LockRange::span(0, 10)), true);
  EXPECT_EQ(*a->query_lock_range(LockRange::span(0, 10)), false);  // own locks never count
  ASSERT_TRUE(a->unlock_range(LockRange::full()));
  EXPECT_EQ(*b->try_lock_range(LockRange::full()), true);
}

std::atomic<int> counted_calls{0};
// Forwards to the real call after counting, so the locking itself behaves as usual.
int counting_call(int fd, int cmd, struct flock* record) {
  counted_calls.fetch_add(1);
  return fcntl_lock_call(fd, cmd, record);
}

TEST(FileBackendLocks, MarkerRangeFlockRefusesBeforeAnyRecordLock) {
  TempFile f;
  auto a = f.open();
  // Locking the marker range also takes flock, which whole_file_locked reports. Unlocking the same
  // range has to give up both, or the last attempt by b would still be refused.
  ASSERT_EQ(*a->try_lock_range(marker_range()), true);
  EXPECT_TRUE(a->whole_file_locked());
  // Reset before b is opened, so a lock call made during opening would be counted too.
  counted_calls = 0;
  auto b = f.open_with(counting_call);
  EXPECT_EQ(*b->try_lock_range(marker_range()), false);
  EXPECT_EQ(counted_calls.load(), 0);
  EXPECT_FALSE(b->whole_file_locked());
  ASSERT_TRUE(a->unlock_range(marker_range()));
  EXPECT_FALSE(a->whole_file_locked());
  EXPECT_EQ(*b->try_lock_range(marker_range()), true);
}

TEST(FileBackendLocks, MarkerRangeGivesUpFlockWhenProbeByteIsHeld) {
  TempFile f;
  auto holder = f.open();
  // An inclusive range with equal ends is a single byte. With that byte taken, a still gets the
  // marker range but does not keep flock.
  ASSERT_EQ(*holder->try_lock_range(LockRange::span_inclusive(MARKER_PROBE_BYTE, MARKER_PROBE_BYTE)), true);
  auto a = f.open();
  EXPECT_EQ(*a->try_lock_range(marker_range()), true);
  EXPECT_FALSE(a->whole_file_locked());
}

// EINVAL is what fcntl answers for a command the kernel does not know, so this stands for a system
// without OFD locks.
int no_ofd_call(int, int, struct flock*) {
  errno = EINVAL;
  return -1;
}

TEST(FileBackendLocks, FlockFallbackWithoutOfdSupport) {
  TempFile f;
  auto a = f.open_with(no_ofd_call);
  auto b = f.open_with(no_ofd_call);
  EXPECT_EQ(*a->try_lock_range(LockRange::full()), true);
  EXPECT_TRUE(a->whole_file_locked());
  EXPECT_EQ(*b->try_lock_range(LockRange::full()), false);
  ASSERT_TRUE(a->unlock_range(LockRange::full()));
  EXPECT_FALSE(a->whole_file_locked());
  // from(0) covers the whole file, so flock can stand in for it just as it does for the full
  // range.
  EXPECT_EQ(*b->try_lock_range(LockRange::from(0)), true);
  // The answer is Unsupported, not false, although b holds the file at this point: flock cannot
  // express ten bytes, and the range is not widened to the whole file.
  auto partial = a->try_lock_range(LockRange::span(0, 10));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind(), BackendError::Unsupported);
}

std::atomic<uint64_t> failing_unlock_start{0};
int failing_unlock_call(int fd, int cmd, struct flock* record) {
  // Matches unlock records by their start, so taking locks still works and just the chosen range
  // fails to release.
  if (record->l_type == F_UNLCK && static_cast<uint64_t>(record->l_start) == failing_unlock_start.load()) {
    errno = EIO;
    return -1;
  }
  return fcntl_lock_call(fd, cmd, record);
}

TEST(FileBackendLocks, CloseReleasesEverythingAndReportsFirstFailure) {
  TempFile f;
  {
    auto a = f.open();
    for (uint64_t s : {0, 100, 200}) ASSERT_EQ(*a->try_lock_range(LockRange::span(s, s + 10)), true);
    ASSERT_EQ(*a->try_lock_range(marker_range()), true);
    // a stays alive until the end of the block, so the locks b gets below show that close itself
    // released them and not the destructor.
    ASSERT_TRUE(a->close());
    EXPECT_FALSE(a->whole_file_locked());
    auto b = f.open();
    for (uint64_t s : {0, 100, 200}) EXPECT_EQ(*b->try_lock_range(LockRange::span(s, s + 10)), true);
    EXPECT_EQ(*b->try_lock_range(marker_range()), true);
  }
  // Picks the middle one of three ranges. The ranges at 0 and 200 must both be free afterwards, so
  // close has to carry on past a failed unlock and still return its EIO.
  failing_unlock_start = 100;
  auto a = f.open_with(failing_unlock_call);
  for (uint64_t s : {0, 100, 200}) ASSERT_EQ(*a->try_lock_range(LockRange::span(s, s + 10)), true);
  auto r = a->close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EIO);
  auto b = f.open();
  EXPECT_EQ(*b->try_lock_range(LockRange::span(0, 10)), true);
  EXPECT_EQ(*b->try_lock_range(LockRange::span(200, 210)), true);
}

// --- the open protocol -------------------------------------------------------------------------------------

std::expected<std::unique_ptr<CheckedBackend>, DatabaseError> open_locked(const std::string& path) {
  auto b = FileBackend::open(path);
  if (!b) return std::unexpected(DatabaseError(StorageError::io(b.error())));
  // The checked backend owns the file from here on, so when the locks are refused the early return
  // destroys it together with the file backend.
  auto checked = std::make_unique<CheckedBackend>(std::move(*b));
  auto locked = acquire_database_locks(*checked);
  if (!locked) return std::unexpected(locked.error());
  return checked;
}

TEST(DatabaseLocks, SecondOpenRefusedInProcessAndReleasedOnClose) {
  TempFile f;
  auto first = open_locked(f.path());
  ASSERT_TRUE(first);
  auto second = open_locked(f.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), DatabaseError::DatabaseAlreadyOpen);
  EXPECT_EQ(second.error().message(), "Database already open. Cannot acquire lock.");
  // The object in first still exists after this; closing alone has to let the third open succeed.
  ASSERT_TRUE((*first)->close());
  auto third = open_locked(f.path());
  EXPECT_TRUE(third);
}

TEST(DatabaseLocks, SecondOpenRefusedInForkedChild) {
  TempFile f;
  auto first = open_locked(f.path());
  ASSERT_TRUE(first);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child inherits the descriptor of first, but this opens the path again and so gets a
    // description of its own, which conflicts with the lock held through the parent's.
    auto second = open_locked(f.path());
    const bool refused = !second && second.error().message() == "Database already open. Cannot acquire lock.";
    // _exit skips the destructors copied from the parent. A normal return would run the one of
    // TempFile and remove the file the parent still uses, and would go on running the test program
    // in the child.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DatabaseLocks, ReleasedWhenHolderProcessDies) {
  TempFile f;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The lock is taken after the fork, so the parent shares no description with the child and the
    // death of the child is enough to drop the lock.
    auto held = open_locked(f.path());
    char c = held ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  char c = 0;
  // Blocks until the child reports its result, so the refusal below cannot race with the child
  // taking the lock.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = open_locked(f.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DatabaseError::DatabaseAlreadyOpen);
  kill(pid, SIGKILL);
  int status = 0;
  // The kernel closes a dying process's descriptors before it can be reaped, so the lock is gone
  // once this returns. Reopening right after kill could still be refused.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(open_locked(f.path()));
}

TEST(DatabaseLocks, InMemoryBackendOpensUnlocked) {
  CheckedBackend a(std::make_unique<InMemoryBackend>());
  // This backend answers lock requests with Unsupported, and acquiring the database locks treats
  // that as success instead of an error.
  EXPECT_TRUE(acquire_database_locks(a));
}

TEST(DatabaseLocks, FallsBackToWholeFileLock) {
  TempFile f;
  int fd1 = ::open(f.path().c_str(), O_RDWR | O_CLOEXEC);
  int fd2 = ::open(f.path().c_str(), O_RDWR | O_CLOEXEC);
  CheckedBackend a(FileBackend::from_file_with_lock_call(fd1, no_ofd_call));
  CheckedBackend b(FileBackend::from_file_with_lock_call(fd2, no_ofd_call));
  // With OFD commands refused, the protocol ends up on the flock of the whole file, which still
  // keeps out the second description.
  EXPECT_TRUE(acquire_database_locks(a));
  auto second = acquire_database_locks(b);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), DatabaseError::DatabaseAlreadyOpen);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
