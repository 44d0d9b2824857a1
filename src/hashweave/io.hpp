// I/O errors, shared immutable byte buffers and positioned reads of byte vectors, shared buffers and files.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hashweave {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  Interrupted,
  UnexpectedEof,
  InvalidInput,
  InvalidData,
  NotConnected,
  BrokenPipe,
  Other,
};
std::string_view describe(IoErrorKind kind);
struct IoError : base::Error<IoErrorKind> {
  using Error::Error;
  using enum IoErrorKind;
  // The error of a failed system call with the given errno value.
  static IoError from_errno(int err);
};

// The error of a tree whose block size is above BlockSize::kMax: "unsupported block size" (invalid data).
IoError unsupported_block_size();

// A shared, immutable byte buffer; slices share the same storage.
class Bytes {
 public:
  Bytes() = default;
  static Bytes from_vector(std::vector<uint8_t> v);
  static Bytes copy_from(std::span<const uint8_t> data) { return from_vector({data.begin(), data.end()}); }
  // All of a vector someone else may also hold; its bytes must not change while any slice of it is in use.
  static Bytes from_shared(std::shared_ptr<const std::vector<uint8_t>> owner);

  std::span<const uint8_t> span() const { return {data_, size_}; }
  const uint8_t* data() const { return data_; }
  // The buffer these bytes lie in (none when empty).
  const std::shared_ptr<const std::vector<uint8_t>>& owner() const { return owner_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // requires: offset + len <= size()
  Bytes slice(size_t offset, size_t len) const;

  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A source of bytes that can be read at any offset without a cursor.
class ReadAt {
 public:
  virtual ~ReadAt() = default;
  // Reads up to buf.size() bytes at offset: the count read, 0 at or past the end. Interrupted reads are retried.
  virtual std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const = 0;
  // Exactly `len` bytes at offset as a shared buffer. A read that yields nothing first: unexpected end of file,
  // "failed to fill whole buffer".
  virtual std::expected<Bytes, IoError> read_bytes_at(uint64_t offset, size_t len) const;
  // Exactly scratch.size() bytes at offset: a view of the source's own memory where it has one, else the bytes
  // filled into scratch. Errors as read_bytes_at.
  virtual std::expected<std::span<const uint8_t>, IoError> read_exact_at(uint64_t offset,
                                                                        std::span<uint8_t> scratch) const;
};

// The name the blob store and the stream encoder use for such a source.
using ReadBytesAt = ReadAt;

// Positioned reads of borrowed bytes (a byte vector the caller keeps alive).
class MemReader final : public ReadAt {
 public:
  explicit MemReader(std::span<const uint8_t> data) : data_(data) {}
  std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  std::expected<std::span<const uint8_t>, IoError> read_exact_at(uint64_t offset,
                                                                std::span<uint8_t> scratch) const override;

 private:
  std::span<const uint8_t> data_;
};

// Positioned reads of a shared buffer: exact reads are slices of it, without copying. Reading past its end
// (also when offset + length overflows) is unexpected end of file, "Read past end of buffer".
class SharedBytesReader final : public ReadAt {
 public:
  explicit SharedBytesReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  std::expected<Bytes, IoError> read_bytes_at(uint64_t offset, size_t len) const override;
  std::expected<std::span<const uint8_t>, IoError> read_exact_at(uint64_t offset,
                                                                std::span<uint8_t> scratch) const override;

 private:
  std::expected<void, IoError> check(uint64_t offset, size_t len) const;
  Bytes bytes_;
};

// Positioned reads of a file that this reader owns.
class FileReader final : public ReadAt {
 public:
  static std::expected<FileReader, IoError> open(const std::string& path);
  // Takes over an open file descriptor.
  explicit FileReader(int fd) : fd_(fd) {}
  FileReader(FileReader&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileReader& operator=(FileReader&& o) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  std::expected<size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  int fd_ = -1;
};

}  // namespace hashweave
