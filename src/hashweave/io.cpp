// I/O errors, shared buffers and positioned readers.
#include "hashweave/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace hashweave {

// Reads bytes at given offsets from memory, shared buffers and files, and reports failures as
// IoError values. The base ReadAt builds its exact reads on the virtual read_at through fill,
// which loops over short reads. FileReader relies on that, while the in-memory readers override
// some or all exact reads to check bounds once and return views or slices of their own bytes.
// Bytes carries shared ownership along with a pointer and length, so a slice can outlive the
// reader it came from.
std::string_view describe(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only for a value outside the enumerators; with no default above, compilers can warn
  // about a kind left out.
  return "other error";
}

IoError IoError::from_errno(int err) {
  IoErrorKind kind = Other;
  switch (err) {
    case ENOENT: kind = NotFound; break;
    case EACCES:
    case EPERM: kind = PermissionDenied; break;
    case EINTR: kind = Interrupted; break;
    case EINVAL: kind = InvalidInput; break;
    case EPIPE: kind = BrokenPipe; break;
    case ENOTCONN: kind = NotConnected; break;
    // An errno not listed, such as EIO, stays Other but keeps the system's message.
    default: break;
  }
  return IoError(kind, std::strerror(err));
}

IoError unsupported_block_size() { return IoError(IoError::InvalidData, "unsupported block size"); }

namespace {

IoError fill_error() { return IoError(IoError::UnexpectedEof, "failed to fill whole buffer"); }

// Fills buf completely from src at offset.
std::expected<void, IoError> fill(const ReadAt& src, uint64_t offset, std::span<uint8_t> buf) {
  // An empty buffer succeeds at any offset, even past the end, as no read is tried.
  while (!buf.empty()) {
    // Keeps offset + size from wrapping: offset 2^64 - 1 with 2 bytes left fails here before any
    // read.
    if (offset > std::numeric_limits<uint64_t>::max() - buf.size()) return std::unexpected(fill_error());
    auto n = src.read_at(offset, buf);
    if (!n) return std::unexpected(n.error());
    // No progress means the end of the data; without this test the loop would never finish.
    if (*n == 0) return std::unexpected(fill_error());
    buf = buf.subspan(*n);
    offset += *n;
  }
  return {};
}

}  // namespace

// --- Bytes ----------------------------------------------------------------------------------------------------

Bytes Bytes::from_vector(std::vector<uint8_t> v) {
  Bytes b;
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(v));
  // Read after the bytes moved into the shared vector and before owner is moved from; moving the
  // pointer leaves the vector where it is.
  b.data_ = owner->data();
  b.size_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

Bytes Bytes::from_shared(std::shared_ptr<const std::vector<uint8_t>> owner) {
  Bytes b;
  if (!owner) return b;
  b.data_ = owner->data();
  b.size_ = owner->size();
  b.owner_ = std::move(owner);
  return b;
}

Bytes Bytes::slice(size_t offset, size_t len) const {
  // The copy shares ownership, so even a small slice keeps the whole buffer alive. Offsets count
  // from this slice's start: slice(10, 50).slice(5, 10) begins at byte 15 of the first.
  Bytes b = *this;
  b.data_ = data_ + offset;
  b.size_ = len;
  return b;
}

bool operator==(const Bytes& a, const Bytes& b) {
  return std::equal(a.span().begin(), a.span().end(), b.span().begin(), b.span().end());
}

// --- ReadAt ---------------------------------------------------------------------------------------------------

std::expected<Bytes, IoError> ReadAt::read_bytes_at(uint64_t offset, size_t len) const {
  std::vector<uint8_t> buf(len);
  if (auto r = fill(*this, offset, buf); !r) return std::unexpected(r.error());
  return Bytes::from_vector(std::move(buf));
}

std::expected<std::span<const uint8_t>, IoError> ReadAt::read_exact_at(uint64_t offset,
                                                                      std::span<uint8_t> scratch) const {
  if (auto r = fill(*this, offset, scratch); !r) return std::unexpected(r.error());
  return std::span<const uint8_t>(scratch);
}

// --- MemReader ------------------------------------------------------------------------------------------------

std::expected<size_t, IoError> MemReader::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= data_.size()) return 0;
  size_t n = std::min<size_t>(buf.size(), data_.size() - offset);
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

std::expected<std::span<const uint8_t>, IoError> MemReader::read_exact_at(uint64_t offset,
                                                                         std::span<uint8_t> scratch) const {
  // Written with a subtraction because offset + size could wrap; the first test keeps the
  // subtraction from underflowing. scratch gives only the length here and is left untouched.
  if (offset > data_.size() || scratch.size() > data_.size() - offset) return std::unexpected(fill_error());
  return data_.subspan(offset, scratch.size());
}

// --- SharedBytesReader ----------------------------------------------------------------------------------------

std::expected<void, IoError> SharedBytesReader::check(uint64_t offset, size_t len) const {
  // An empty read past the end fails too: with 100 bytes, offset 101 and length 0 is an error,
  // while offset 100 and length 0 is not.
  if (offset > bytes_.size() || len > bytes_.size() - offset)
    return std::unexpected(IoError(IoError::UnexpectedEof, "Read past end of buffer"));
  return {};
}

std::expected<size_t, IoError> SharedBytesReader::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= bytes_.size()) return 0;
  size_t n = std::min<size_t>(buf.size(), bytes_.size() - offset);
  std::memcpy(buf.data(), bytes_.data() + offset, n);
  return n;
}

std::expected<Bytes, IoError> SharedBytesReader::read_bytes_at(uint64_t offset, size_t len) const {
  if (auto r = check(offset, len); !r) return std::unexpected(r.error());
  return bytes_.slice(offset, len);
}

std::expected<std::span<const uint8_t>, IoError> SharedBytesReader::read_exact_at(uint64_t offset,
                                                                                 std::span<uint8_t> scratch) const {
  if (auto r = check(offset, scratch.size()); !r) return std::unexpected(r.error());
  return bytes_.span().subspan(offset, scratch.size());
}

// --- FileReader -----------------------------------------------------------------------------------------------

std::expected<FileReader, IoError> FileReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return FileReader(fd);
}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  // On self-assignment the close below would shut the very descriptor that is kept.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileReader::~FileReader() {
  // A moved-from reader holds -1, so its former descriptor is not closed a second time.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, IoError> FileReader::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  // Beyond off_t's range the cast could turn negative, so such an offset counts as past the end.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    // pread leaves the file position alone, so reads do not disturb each other; only EINTR goes
    // round the loop again.
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

}  // namespace hashweave
