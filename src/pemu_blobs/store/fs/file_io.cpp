// The operating system's file system behind the store's file interface, and errno to I/O error mapping.
#include "pemu_blobs/store/fs/file_io.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace pemu::blobs::store::fs {

// The text becomes "what: system message", or the system message alone when `what` is empty. An
// errno without a case of its own keeps the kind Other.
IoError io_error_from_errno(int err, std::string_view what) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case ENOENT: kind = IoKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoKind::PermissionDenied; break;
    case EEXIST: kind = IoKind::AlreadyExists; break;
    case EXDEV: kind = IoKind::CrossesDevices; break;
    case ENOSPC: kind = IoKind::StorageFull; break;
    case EDQUOT: kind = IoKind::QuotaExceeded; break;
    case EROFS: kind = IoKind::ReadOnlyFilesystem; break;
    case EINTR: kind = IoKind::Interrupted; break;
    case EINVAL: kind = IoKind::InvalidInput; break;
    case EISDIR: kind = IoKind::IsADirectory; break;
    case ENOTDIR: kind = IoKind::NotADirectory; break;
    case ENOTEMPTY: kind = IoKind::DirectoryNotEmpty; break;
    case EBUSY: kind = IoKind::ResourceBusy; break;
    case EFBIG: kind = IoKind::FileTooLarge; break;
    case EOPNOTSUPP: kind = IoKind::Unsupported; break;
    case EPIPE: kind = IoKind::BrokenPipe; break;
    default: break;
  }
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return IoError(kind, std::move(text));
}

// Kinds without a case here, such as StorageFull or CrossesDevices, collapse into Other; the
// message is carried over, so the cause can still be read there.
hashweave::IoError to_hashweave(const IoError& e) {
  using K = hashweave::IoErrorKind;
  K kind = K::Other;
  switch (e.kind()) {
    case IoKind::NotFound: kind = K::NotFound; break;
    case IoKind::PermissionDenied: kind = K::PermissionDenied; break;
    case IoKind::Interrupted: kind = K::Interrupted; break;
    case IoKind::UnexpectedEof: kind = K::UnexpectedEof; break;
    case IoKind::InvalidInput: kind = K::InvalidInput; break;
    case IoKind::InvalidData: kind = K::InvalidData; break;
    case IoKind::NotConnected: kind = K::NotConnected; break;
    case IoKind::BrokenPipe: kind = K::BrokenPipe; break;
    default: break;
  }
  return hashweave::IoError(kind, std::string(e.message()));
}

namespace {

// Owns the descriptor from construction on and closes it once, which is why copying is deleted.
class OsFile final : public File {
 public:
  OsFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override { ::close(fd_); }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    // No file can hold a byte past the largest off_t, so such an offset reads as the end of the
    // file instead of turning negative in the cast below.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return size_t{0};
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      // A short count is handed on as it is, and 0 means the end of the file; callers that need
      // more loop, as `read_to_end` does.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(io_error_from_errno(errno, "read"));
    }
  }

  std::expected<void, IoError> write_all_at(uint64_t offset, std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // The size is subtracted from the limit rather than added to the offset, since the sum could
      // wrap and pass the test. The check is repeated for each remaining piece.
      if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - data.size())
        return std::unexpected(IoError(IoKind::FileTooLarge, "write past the largest file offset"));
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0) {
        // An interrupted call has written nothing, so the same piece is tried again.
        if (errno == EINTR) continue;
        return std::unexpected(io_error_from_errno(errno, "write"));
      }
      // Without this a call that makes no progress would repeat forever.
      if (n == 0) return std::unexpected(IoError(IoKind::WriteZero, "failed to write whole buffer"));
      data = data.subspan(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    return {};
  }

  // Lays the parts end to end from `offset`, as the base class version does, but gathers them into
  // few system calls. On an error, earlier calls may already have written some of the parts.
  std::expected<void, IoError> write_all_at_v(uint64_t offset,
                                              std::span<const std::span<const uint8_t>> parts) override {
    // Up to kIov parts per call; a short write resumes inside the part where it stopped.
    constexpr size_t kIov = 64;
    // Between calls, the parts before `part` and the first `skip` bytes of `parts[part]` are
    // written, and `offset` is the file position of the next byte.
    size_t part = 0, skip = 0;
    while (part < parts.size()) {
      iovec iov[kIov];
      size_t n_iov = 0, total = 0;
      for (size_t i = part; i < parts.size() && n_iov < kIov; ++i) {
        const size_t from = i == part ? skip : 0;
        // Empty or used-up parts take no slot, so the 64 slots go to parts that have bytes to
        // write.
        if (parts[i].size() == from) continue;
        // iovec has no const form; pwritev only reads from the buffer, so the cast changes
        // nothing.
        iov[n_iov++] = iovec{const_cast<uint8_t*>(parts[i].data() + from), parts[i].size() - from};
        total += parts[i].size() - from;
      }
      // Only empty parts were left. Calling pwritev with nothing to write would return 0 and be
      // taken for a failure below.
      if (n_iov == 0) return {};
      if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - total)
        return std::unexpected(IoError(IoKind::FileTooLarge, "write past the largest file offset"));
      ssize_t n = ::pwritev(fd_, iov, static_cast<int>(n_iov), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_from_errno(errno, "write"));
      }
      if (n == 0) return std::unexpected(IoError(IoKind::WriteZero, "failed to write whole buffer"));
      offset += static_cast<uint64_t>(n);
      auto left = static_cast<size_t>(n);
      // Walks the written count through the parts. With parts of 10, 20 and 5 bytes and n = 15,
      // the first part is used up, `part` becomes 1 and `skip` 5; the next call starts with the
      // other 15 bytes of the second part.
      while (left > 0 && part < parts.size()) {
        const size_t rest = parts[part].size() - skip;
        if (left < rest) {
          skip += left;
          left = 0;
        } else {
          left -= rest;
          ++part;
          skip = 0;
        }
      }
      // Steps over empty parts that follow the last written byte, so the outer loop can end
      // without another round.
      while (part < parts.size() && parts[part].size() == skip) {
        ++part;
        skip = 0;
      }
    }
    return {};
  }

  std::expected<void, IoError> sync_all() override {
    if (::fsync(fd_) != 0) return std::unexpected(io_error_from_errno(errno, "sync"));
    return {};
  }

  // Asks the kernel to begin writing the dirty pages of the range without waiting for them. It
  // gives no durability, which still takes `sync_all`. To the system call a `len` of 0 means up to
  // the end of the file.
  void start_writeback(uint64_t offset, uint64_t len) override {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        len > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - offset)
      return;
    // Failure changes nothing: the pages stay dirty and sync_all writes them.
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
  }

  // fdatasync may run beside the owner's pwrite calls on the same descriptor.
  void sync_data_ahead() override { (void)::fdatasync(fd_); }

  // Asks the open descriptor, not the path, so the answer stays right after the file is renamed or
  // unlinked.
  std::expected<uint64_t, IoError> len() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(io_error_from_errno(errno, "stat"));
    return static_cast<uint64_t>(st.st_size);
  }

  // A shorter length drops the tail; a longer one extends the file with bytes that read as zero.
  std::expected<void, IoError> set_len(uint64_t len) override {
    if (len > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(IoError(IoKind::FileTooLarge, "length past the largest file offset"));
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return std::unexpected(io_error_from_errno(errno, "truncate"));
    return {};
  }

  // The path given at opening; a later rename does not update it.
  const std::filesystem::path& path() const override { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

class OsFileSystem final : public FileSystem {
 public:
  std::expected<std::unique_ptr<File>, IoError> open(const std::filesystem::path& path, OpenMode mode) override {
    int flags = O_CLOEXEC;
    // Set for the modes that may create the file. They also reset the mode of a file that already
    // existed, because open does not tell the two cases apart.
    bool create = false;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      case OpenMode::ReadWrite: flags |= O_RDWR; break;
      case OpenMode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; create = true; break;
      case OpenMode::WriteCreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; create = true; break;
    }
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open " + path.string()));
    // The umask only clears bits, and a stricter one would leave the file unusable to its owner: set the mode
    // outright.
    if (create && ::fchmod(fd, 0600) != 0) {
      // The error is built before close, which may overwrite errno.
      IoError e = io_error_from_errno(errno, "chmod " + path.string());
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    return std::make_unique<OsFile>(fd, path);
  }

  // Replaces an existing target in one step, but only within one file system; otherwise the error
  // is CrossesDevices. The new name is durable only after `sync_dir` on its directory.
  std::expected<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error_from_errno(errno, "rename"));
    return {};
  }

  // Removes one name, not necessarily the data: a file that was hard-linked to an export target
  // lives on under that name.
  std::expected<void, IoError> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(io_error_from_errno(errno, "remove " + path.string()));
    return {};
  }

  // Makes the missing directories from the root down: for "/a/b" `at` becomes "/", "/a" and
  // "/a/b". A failure leaves those already made in place.
  std::expected<void, IoError> create_dir_all(const std::filesystem::path& path) override {
    std::filesystem::path at;
    for (const auto& part : path) {
      at /= part;
      if (part.empty() || part == "/" || part == "." || part == "..") continue;
      if (::mkdir(at.c_str(), 0700) == 0) {
        // The umask may have cleared bits the owner needs to create the next level. Directories
        // that already existed keep their mode.
        if (::chmod(at.c_str(), 0700) != 0) return std::unexpected(io_error_from_errno(errno, "chmod " + at.string()));
        continue;
      }
      // EEXIST is also what a concurrent creator of the same directory causes, so it counts as
      // success once the entry proves to be a directory. stat follows symbolic links, so a link to
      // a directory passes too.
      if (errno != EEXIST) return std::unexpected(io_error_from_errno(errno, "create directory " + at.string()));
      struct stat st {};
      if (::stat(at.c_str(), &st) != 0) return std::unexpected(io_error_from_errno(errno, "stat " + at.string()));
      if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(ENOTDIR, at.string()));
    }
    return {};
  }

  // fsync on a file does not promise that its name survives a crash; syncing the directory makes
  // created, renamed and removed entries durable.
  std::expected<void, IoError> sync_dir(const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error_from_errno(errno, "open directory " + path.string()));
    int rc = ::fsync(fd);
    // Kept before close can change it.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(io_error_from_errno(err, "sync directory " + path.string()));
    return {};
  }

  // Makes `to` share the data blocks of `from`, so no bytes are copied. The caller can tell
  // Unsupported, where a plain copy may still work, from other failures.
  std::expected<void, IoError> clone_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return std::unexpected(io_error_from_errno(errno, "open " + from.string()));
    // O_EXCL refuses an existing `to`, so the unlink after a failed clone removes a file created
    // here and not somebody's data.
    int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (dst < 0) {
      IoError e = io_error_from_errno(errno, "create " + to.string());
      ::close(src);
      return std::unexpected(std::move(e));
    }
    int rc = ::fchmod(dst, 0600);
    // Runs only if the mode was set; either failure reaches the same cleanup through `rc`.
    if (rc == 0) rc = ::ioctl(dst, FICLONE, src);
    int err = errno;
    ::close(src);
    ::close(dst);
    if (rc != 0) {
      ::unlink(to.c_str());
      // A file system without clones answers EOPNOTSUPP, EXDEV or EINVAL; all of them mean "copy instead".
      if (err == EOPNOTSUPP || err == EXDEV || err == EINVAL || err == ENOTTY)
        return std::unexpected(IoError(IoKind::Unsupported, "clone not supported"));
      return std::unexpected(io_error_from_errno(err, "clone"));
    }
    return {};
  }

  // Both names then refer to the same file. An existing `to` is not replaced but gives
  // AlreadyExists, and another file system gives CrossesDevices.
  std::expected<void, IoError> hard_link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error_from_errno(errno, "link"));
    return {};
  }
};

}  // namespace

// Fallback for files without a gathered write: one `write_all_at` per part. It stops at the first
// error with the earlier parts already written.
std::expected<void, IoError> File::write_all_at_v(uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
  for (const auto& p : parts) {
    if (auto r = write_all_at(offset, p); !r) return r;
    offset += p.size();
  }
  return {};
}

// One instance serves the whole process. It has no fields, so sharing it needs no lock, and the
// static is initialized once even when threads race to the first call.
std::shared_ptr<FileSystem> real_file_system() {
  static const std::shared_ptr<FileSystem> fs = std::make_shared<OsFileSystem>();
  return fs;
}

std::expected<size_t, hashweave::IoError> FileReadAt::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  auto n = file_.read_at(offset, buf);
  if (!n) return std::unexpected(to_hashweave(n.error()));
  return *n;
}

// Grows the buffer piece by piece, so a `size` far beyond the file's real end does not allocate
// that much up front. A size of 10000 is asked for as 4096, 4096 and 1808 bytes. If the file ends
// early the result is shorter than `size`, without an error.
std::expected<std::vector<uint8_t>, IoError> read_to_end(const File& file, uint64_t size) {
  constexpr uint64_t kPiece = 4096;
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const uint64_t want = std::min<uint64_t>(kPiece, size - out.size());
    const size_t at = out.size();
    out.resize(at + want);
    auto n = file.read_at(at, std::span<uint8_t>(out.data() + at, want));
    if (!n) return std::unexpected(n.error());
    // Drops the zero filling that a short read left, so the next piece starts right after the last
    // byte read.
    out.resize(at + *n);
    if (*n == 0) break;
  }
  return out;
}

}  // namespace pemu::blobs::store::fs
