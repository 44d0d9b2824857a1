// Checksummed files on disk.
#include "pemu_blobs/store/fs/checksummed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto/blake3.hpp"
#include "hashweave/io.hpp"

namespace pemu::blobs::store::fs {

namespace {

// Stores a payload behind its BLAKE3 hash and takes it back out. The write builds hash and payload
// in one buffer, writes it and syncs. The read loads the whole file into memory, empties it on
// disk and only then verifies, so after a successful read the returned bytes are the only copy
// this code leaves until the next write.
constexpr size_t kHashLen = 32;

api::IoError from_errno(int err) { return api::from_hashweave(hashweave::IoError::from_errno(err)); }

// Closes on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, api::IoError> write_all(int fd, std::span<const uint8_t> data) {
  // A write may take fewer bytes than offered: if 60 of 100 are taken, the span shrinks to the
  // last 40 and the loop goes on. An interrupted call is retried with the span unchanged.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, api::IoError> write_checksummed_payload(const std::filesystem::path& path,
                                                            std::span<const uint8_t> payload) {
  // The first 32 bytes are a gap for the hash, which covers the payload alone; 100 payload bytes
  // make a 132-byte file.
  std::vector<uint8_t> buf(kHashLen);
  buf.insert(buf.end(), payload.begin(), payload.end());
  const auto h = base::crypto::blake3::hash(payload);
  std::copy(h.begin(), h.end(), buf.begin());
  // Owner only: the file describes which parts of a private blob are present.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return std::unexpected(from_errno(errno));
  if (auto ok = write_all(f.fd, buf); !ok) return ok;
  if (::fsync(f.fd) != 0) return std::unexpected(from_errno(errno));
  return {};
}

std::expected<std::vector<uint8_t>, api::IoError> read_checksummed_payload_and_truncate(
    const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(from_errno(errno));
  std::vector<uint8_t> data;
  for (;;) {
    uint8_t chunk[4096];
    const ssize_t n = ::read(f.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  // From here on the file is the dirty marker, whatever the check below finds.
  if (::ftruncate(f.fd, 0) != 0) return std::unexpected(from_errno(errno));
  if (::fsync(f.fd) != 0) return std::unexpected(from_errno(errno));
  // Tested before the length check, which would otherwise report a dirty file as too short.
  if (data.empty()) return std::unexpected(api::IoError(api::IoKind::InvalidData, "File marked dirty"));
  // Exactly 32 bytes passes: that is an empty payload, still checked against its hash.
  if (data.size() < kHashLen) return std::unexpected(api::IoError(api::IoKind::InvalidData, "File too short"));
  const std::span<const uint8_t> payload(data.data() + kHashLen, data.size() - kHashLen);
  const auto h = base::crypto::blake3::hash(payload);
  if (!std::equal(h.begin(), h.end(), data.begin()))
    return std::unexpected(api::IoError(api::IoKind::InvalidData, "Hash mismatch"));
  return std::vector<uint8_t>(payload.begin(), payload.end());
}

}  // namespace pemu::blobs::store::fs
