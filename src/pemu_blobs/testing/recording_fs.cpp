// The recording, fault-injecting file system of the store's tests.
#include "pemu_blobs/testing/recording_fs.hpp"

#include <atomic>
#include <utility>

namespace pemu::blobs::store::fs::testing {

// Wraps another file system so that tests can check the order of operations and make chosen ones
// fail. Mutating calls, opens and syncs go through note(), which either returns an injected fault
// or appends an event, and then on to the inner file system. Opened files are wrapped too and
// report to the same log, so file and directory operations share one order. The log, the faults
// and the switches are guarded by one mutex, while the count of syncs ahead is a separate shared
// atomic.
std::string_view describe(FsOp op) {
  switch (op) {
    case FsOp::Open: return "open";
    case FsOp::Create: return "create";
    case FsOp::Write: return "write";
    case FsOp::Sync: return "sync";
    case FsOp::SetLen: return "set_len";
    case FsOp::Rename: return "rename";
    case FsOp::Remove: return "remove";
    case FsOp::CreateDir: return "create_dir";
    case FsOp::SyncDir: return "sync_dir";
    case FsOp::Clone: return "clone";
    case FsOp::Mark: return "mark";
    case FsOp::Link: return "link";
  }
  // Reached only for a value that is not an enumerator. Without a default label, the compiler can
  // warn when a new FsOp has no case.
  return "?";
}

namespace {

class RecordingFile final : public File {
 public:
  // The file system is held by reference, so it must outlive the calls that use note(): writes,
  // syncs and set_len. The counter is shared because sync_data_ahead() may run later than that.
  RecordingFile(RecordingFileSystem& fs, std::unique_ptr<File> inner, std::shared_ptr<std::atomic<size_t>> ahead)
      : fs_(fs), inner_(std::move(inner)), ahead_(std::move(ahead)) {}

  std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    return inner_->read_at(offset, buf);
  }
  std::expected<void, IoError> write_all_at(uint64_t offset, std::span<const uint8_t> data) override {
    // Noted before the write, so an injected fault leaves the inner file untouched. An event
    // therefore means the call was passed on, not that it succeeded.
    if (auto f = fs_.note(FsOp::Write, inner_->path()); !f) return f;
    return inner_->write_all_at(offset, data);
  }
  std::expected<void, IoError> sync_all() override {
    if (auto f = fs_.note(FsOp::Sync, inner_->path()); !f) return f;
    return inner_->sync_all();
  }
  // A hint that makes nothing durable: passed on, not recorded.
  void start_writeback(uint64_t offset, uint64_t len) override { inner_->start_writeback(offset, len); }
  // Also a hint: passed on and counted, not recorded. It may come from another thread, even after the file
  // system is gone, so it touches only what this file holds.
  void sync_data_ahead() override {
    ahead_->fetch_add(1);
    inner_->sync_data_ahead();
  }
  std::expected<uint64_t, IoError> len() const override { return inner_->len(); }
  std::expected<void, IoError> set_len(uint64_t len) override {
    if (auto f = fs_.note(FsOp::SetLen, inner_->path()); !f) return f;
    return inner_->set_len(len);
  }
  const std::filesystem::path& path() const override { return inner_->path(); }

 private:
  RecordingFileSystem& fs_;
  std::unique_ptr<File> inner_;
  std::shared_ptr<std::atomic<size_t>> ahead_;
};

}  // namespace

RecordingFileSystem::RecordingFileSystem(std::shared_ptr<FileSystem> inner) : inner_(std::move(inner)) {}

// One lock covers both the search for a fault and the append, so calls from several threads get
// one definite order. A call that meets a fault leaves no event.
std::expected<void, IoError> RecordingFileSystem::note(FsOp op, const std::filesystem::path& path,
                                                       const std::filesystem::path& to) {
  std::lock_guard l(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // The needle is looked for in `path` alone, never in `to`, so a fault on a rename, clone or
    // link has to name the source. An empty needle matches every path. When several faults match,
    // the one added first is used and the others keep their counts.
    if (it->op != op || path.string().find(it->needle) == std::string::npos) continue;
    // Copied out first, because the erase below destroys the fault that holds it. With times 2,
    // the first match lowers the count to 1 and the second to 0, which removes the fault; the
    // third call goes through.
    IoError e = it->error;
    if (--it->times == 0) faults_.erase(it);
    return std::unexpected(std::move(e));
  }
  events_.push_back(FsEvent{op, path, to, {}});
  return {};
}

std::expected<std::unique_ptr<File>, IoError> RecordingFileSystem::open(const std::filesystem::path& path,
                                                                         OpenMode mode) {
  std::error_code ec;
  // Existence has to be checked before the inner open, since afterwards the file is there either
  // way. Opening an existing file with WriteCreateTruncate thus counts as Open, not Create.
  const bool creates = (mode == OpenMode::ReadWriteCreate || mode == OpenMode::WriteCreateTruncate) &&
                       !std::filesystem::exists(path, ec);
  if (auto f = note(creates ? FsOp::Create : FsOp::Open, path); !f) return std::unexpected(f.error());
  auto file = inner_->open(path, mode);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<RecordingFile>(*this, std::move(*file), syncs_ahead_);
}

std::expected<void, IoError> RecordingFileSystem::rename(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
  {
    // The lock is confined to this block because note() takes the same non-recursive mutex. A
    // rename refused here leaves no event and uses up no fault.
    std::lock_guard l(mu_);
    if (crosses_devices_) return std::unexpected(IoError(IoKind::CrossesDevices, "Invalid cross-device link"));
  }
  if (auto f = note(FsOp::Rename, from, to); !f) return f;
  return inner_->rename(from, to);
}

std::expected<void, IoError> RecordingFileSystem::remove_file(const std::filesystem::path& path) {
  if (auto f = note(FsOp::Remove, path); !f) return f;
  return inner_->remove_file(path);
}

std::expected<void, IoError> RecordingFileSystem::create_dir_all(const std::filesystem::path& path) {
  if (auto f = note(FsOp::CreateDir, path); !f) return f;
  return inner_->create_dir_all(path);
}

std::expected<void, IoError> RecordingFileSystem::sync_dir(const std::filesystem::path& path) {
  if (auto f = note(FsOp::SyncDir, path); !f) return f;
  return inner_->sync_dir(path);
}

std::expected<void, IoError> RecordingFileSystem::clone_file(const std::filesystem::path& from,
                                                             const std::filesystem::path& to) {
  bool emulated = false;
  {
    std::lock_guard l(mu_);
    if (clone_unsupported_) return std::unexpected(IoError(IoKind::Unsupported, "clone not supported"));
    // Copied under the lock so that the slow copy below runs without it. The refusal above comes
    // first, so clone_unsupported_ wins when both switches are on.
    emulated = clone_emulated_;
  }
  if (auto f = note(FsOp::Clone, from, to); !f) return f;
  if (!emulated) return inner_->clone_file(from, to);
  std::error_code ec;
  // Gives an existing target its own error kind, AlreadyExists, before the copy is tried.
  if (std::filesystem::exists(to, ec)) return std::unexpected(IoError(IoKind::AlreadyExists, to.string()));
  if (!std::filesystem::copy_file(from, to, ec)) return std::unexpected(io_error_from_errno(ec.value(), "clone"));
  // The copy takes over the source's permissions; this replaces them with read and write for the
  // owner, so the clone of a read-only file can still be written.
  std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  return {};
}

std::expected<void, IoError> RecordingFileSystem::hard_link(const std::filesystem::path& from,
                                                            const std::filesystem::path& to) {
  {
    std::lock_guard l(mu_);
    if (link_crosses_devices_) return std::unexpected(IoError(IoKind::CrossesDevices, "Invalid cross-device link"));
  }
  if (auto f = note(FsOp::Link, from, to); !f) return f;
  return inner_->hard_link(from, to);
}

size_t RecordingFileSystem::syncs_ahead() const { return syncs_ahead_->load(); }

void RecordingFileSystem::set_clone_emulated(bool on) {
  std::lock_guard l(mu_);
  clone_emulated_ = on;
}

void RecordingFileSystem::set_link_crosses_devices(bool on) {
  std::lock_guard l(mu_);
  link_crosses_devices_ = on;
}

// Returns a copy, so a test can walk through it while other threads go on adding events.
std::vector<FsEvent> RecordingFileSystem::events() const {
  std::lock_guard l(mu_);
  return events_;
}

// Drops the events only: pending faults, switches and the count of syncs ahead stay as they are.
void RecordingFileSystem::clear() {
  std::lock_guard l(mu_);
  events_.clear();
}

// Appends directly instead of going through note(), so no fault can catch a mark.
void RecordingFileSystem::mark(std::string note) {
  std::lock_guard l(mu_);
  events_.push_back(FsEvent{FsOp::Mark, {}, {}, std::move(note)});
}

void RecordingFileSystem::fail(FsOp op, std::string needle, IoError error, std::size_t times) {
  std::lock_guard l(mu_);
  // Zero is taken as one, because note() decrements before it compares: a count of 0 would wrap
  // around to the largest size_t and the fault would practically never run out.
  faults_.push_back(Fault{op, std::move(needle), std::move(error), times == 0 ? 1 : times});
}

void RecordingFileSystem::set_rename_crosses_devices(bool on) {
  std::lock_guard l(mu_);
  crosses_devices_ = on;
}

void RecordingFileSystem::set_clone_unsupported(bool on) {
  std::lock_guard l(mu_);
  clone_unsupported_ = on;
}

// Paths must be equal here, unlike the substring match of the faults. To find the next match, pass
// the last result plus one; a `from` past the end gives nullopt.
std::optional<std::size_t> find_event(const std::vector<FsEvent>& events, FsOp op, const std::filesystem::path& path,
                                      std::size_t from) {
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i].op == op && events[i].path == path) return i;
  return std::nullopt;
}

}  // namespace pemu::blobs::store::fs::testing
