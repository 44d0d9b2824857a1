// The vault's file storage: encrypted files as tagged blobs, read back through a blob reader segment by segment.
#include "dovecask_core/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/huge_pages.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "dovecask_core/vault_import.hpp"
#include "dovecask_core/vault_parallel.hpp"
#include "pemu_blobs/api/reader.hpp"
#include "pemu_blobs/api/tags.hpp"
#include "pemu_blobs/store/fs/fs_store.hpp"

namespace dovecask::core {

namespace blobs = pemu::blobs;

namespace {

const auto& log() {
  static const auto l = base::log::logger("dovecask_core::vault");
  return l;
}

std::string errno_text(int e) { return std::strerror(e); }

bool async_runtime_present() { return base::async::RuntimeHandle::current().has_value(); }

}  // namespace

std::expected<NewFileKeys, VaultError> new_file_keys(const FolderKey& folder_key) {
  auto id = FileId::generate();
  if (!id) return std::unexpected(VaultError::random(id.error().to_string()));
  auto dek = SecretBytes::generate();
  if (!dek) return std::unexpected(VaultError::key(dek.error()));
  auto wrapped = folder_key.wrap_file_dek(*dek, *id);
  if (!wrapped) return std::unexpected(VaultError::key(wrapped.error()));
  return NewFileKeys{std::move(*dek), *id, std::move(*wrapped)};
}

std::string file_tag(const FileId& id) { return "dc/file/" + id.to_hex(); }

asio::awaitable<std::expected<base::SecretVec, blobs::api::IoError>> read_up_to(const AppendRead& read, size_t limit) {
  base::SecretVec buf(limit);
  blobs::api::ReadBuf rb{buf.mutable_bytes(), 0};
  while (rb.filled < limit) {
    const size_t before = rb.filled;
    auto op = read(rb);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());  // buf is zeroed as it goes
    if (rb.filled == before) break;
  }
  buf.resize(rb.filled);
  co_return std::move(buf);
}

std::expected<Vault, VaultError> Vault::open(const std::filesystem::path& dir) {
  auto store = blobs::store::fs::FsStore::load_blocking(dir);
  if (!store) return std::unexpected(store_err(store.error()));
  return Vault(store->store());
}

asio::awaitable<std::expected<ImportedFile, VaultError>> Vault::import_bytes(const NewFileKeys& keys,
                                                                            std::span<const uint8_t> plaintext) const {
  auto sealer = SegmentSealer::create(keys.data_key);
  if (!sealer) co_return std::unexpected(VaultError::crypto(sealer.error()));
  // A large file is streamed to the store piece by piece: the store writes each piece while the next is sealed.
  if (detail::parallel_parts(dcb1_segment_count(plaintext.size())) > 1 && async_runtime_present()) {
    log()->trace("import file {}: {} bytes, streamed", keys.file_id.to_hex(), plaintext.size());
    auto stream_op = detail::import_sealed_stream(store_, *sealer, plaintext, file_tag(keys.file_id));
    auto value = co_await std::move(stream_op);
    if (!value) co_return std::unexpected(value.error());
    co_return ImportedFile{keys.wrapped_key, keys.file_id, value->hash, plaintext.size(),
                           *dcb1_blob_size(plaintext.size())};
  }
  // Sealed on several threads at once for a large file; this coroutine waits for them without suspending, so
  // nothing they borrow can go away meanwhile.
  auto sealed = detail::seal_blob(*sealer, plaintext, detail::parallel_parts(dcb1_segment_count(plaintext.size())));
  if (!sealed) co_return std::unexpected(VaultError::crypto(sealed.error()));
  const uint64_t stored_size = sealed->size();
  log()->trace("import file {}: {} bytes, {} stored", keys.file_id.to_hex(), plaintext.size(), stored_size);
  blobs::api::Blobs client(store_);
  auto progress = client.add_bytes(hashweave::Bytes::from_vector(std::move(*sealed)));
  auto op = std::move(progress).with_named_tag(file_tag(keys.file_id));
  auto value = co_await std::move(op);
  if (!value) co_return std::unexpected(store_err(value.error()));
  co_return ImportedFile{keys.wrapped_key, keys.file_id, value->hash, plaintext.size(), stored_size};
}

asio::awaitable<std::expected<bool, VaultError>> Vault::contains(const blobs::Hash& hash) const {
  blobs::api::Blobs client(store_);
  auto op = client.has(hash);
  auto has = co_await std::move(op);
  if (!has) co_return std::unexpected(store_err(has.error()));
  co_return *has;
}

asio::awaitable<std::expected<void, VaultError>> Vault::pin(const ImportedFile& file) const {
  blobs::api::Tags tags(store_);
  auto op = tags.set(file_tag(file.file_id), file.blob_hash);
  auto set = co_await std::move(op);
  if (!set) co_return std::unexpected(store_err(set.error()));
  co_return std::expected<void, VaultError>{};
}

namespace {

// Appends reads to `buf` until it is full or a read appends nothing; the number of bytes in it.
asio::awaitable<std::expected<size_t, blobs::api::IoError>> fill(blobs::api::BlobReader& reader,
                                                                 std::span<uint8_t> buf) {
  blobs::api::ReadBuf rb{buf, 0};
  while (rb.room() > 0) {
    const size_t before = rb.filled;
    auto op = reader.read(rb);
    auto r = co_await std::move(op);
    if (!r) co_return std::unexpected(r.error());
    if (rb.filled == before) break;
  }
  co_return rb.filled;
}

// Where a read puts each segment's plaintext: `next` gives room for n bytes, `done` is told they are there.
struct PlainOut {
  std::function<std::span<uint8_t>(size_t)> next;
  std::function<std::expected<void, VaultError>(std::span<const uint8_t>)> done;
};

// Reads, checks and opens the file's segments in order into `out`; the number of plaintext bytes.
asio::awaitable<std::expected<uint64_t, VaultError>> read_segments(const blobs::api::Store& store,
                                                                   const ImportedFile& file,
                                                                   const FolderKey& folder_key, const PlainOut& out) {
  auto dek = folder_key.unwrap_file_dek(file.wrapped_key, file.file_id);
  if (!dek) co_return std::unexpected(VaultError::key(dek.error()));
  log()->trace("read file {}: {} bytes recorded", file.file_id.to_hex(), file.size);
  auto reader = blobs::api::Blobs(store).reader_with_opts({file.blob_hash});
  std::array<uint8_t, kDcb1HeaderSize> header{};
  auto header_op = fill(reader, header);
  auto header_len = co_await std::move(header_op);
  if (!header_len || *header_len < kDcb1HeaderSize) co_return std::unexpected(VaultError::crypto(CryptoError::Truncated));
  auto opener = SegmentOpener::create(*dek, header);
  if (!opener) co_return std::unexpected(VaultError::crypto(opener.error()));
  // Two ciphertext buffers (ciphertext is no secret): the segment being opened and the one after it.
  std::vector<uint8_t> current(kVaultReadLimit), next(kVaultReadLimit);
  auto first_op = fill(reader, current);
  auto current_len = co_await std::move(first_op);
  if (!current_len) co_return std::unexpected(VaultError::io(current_len.error().to_string()));
  uint64_t total = 0;
  for (uint64_t index = 0;; ++index) {
    if (index >= kDcb1MaxSegments) co_return std::unexpected(VaultError::crypto(CryptoError::TooLarge));
    // One segment of look-ahead: a full segment is the last only when nothing follows it.
    size_t next_len = 0;
    bool last = *current_len < kVaultReadLimit;
    if (!last) {
      auto next_op = fill(reader, next);
      auto more = co_await std::move(next_op);
      if (!more) co_return std::unexpected(VaultError::io(more.error().to_string()));
      next_len = *more;
      last = next_len == 0;
    }
    const auto sealed = std::span<const uint8_t>(current).first(*current_len);
    const size_t n = sealed.size() >= kDcb1TagSize ? sealed.size() - kDcb1TagSize : 0;
    // More plaintext than the record says is a mismatch now, before any more of it is held.
    if (total + n > file.size) co_return std::unexpected(VaultError::mismatch("plaintext length"));
    const std::span<uint8_t> plain = out.next(n);
    if (auto opened = opener->open_into(static_cast<uint32_t>(index), sealed, last, plain); !opened)
      co_return std::unexpected(VaultError::crypto(opened.error()));
    total += n;
    if (auto written = out.done(plain); !written) co_return std::unexpected(written.error());
    if (last) break;
    std::swap(current, next);
    *current_len = next_len;
  }
  if (total != file.size) co_return std::unexpected(VaultError::mismatch("plaintext length"));
  co_return total;
}

}  // namespace

asio::awaitable<std::expected<uint64_t, VaultError>> Vault::read_to_writer(const ImportedFile& file,
                                                                           const FolderKey& folder_key,
                                                                           const PlainSink& sink) const {
  // One plaintext buffer for every segment, zeroed when the read ends.
  base::SecretVec plain(kDcb1SegmentSize);
  const PlainOut out{[&plain](size_t n) { return plain.mutable_bytes().first(n); },
                     [&sink](std::span<const uint8_t> piece) { return sink(piece); }};
  auto op = read_segments(store_, file, folder_key, out);
  co_return co_await std::move(op);
}

namespace {

// Whether the store holds the whole blob at exactly the length the record's plaintext size gives.
asio::awaitable<bool> stored_whole_at(const blobs::api::Store& store, const blobs::Hash& hash, uint64_t blob_size) {
  auto op = store.blob_status(blobs::api::proto::BlobStatusRequest{hash});
  auto status = co_await std::move(op);
  if (!status) co_return false;
  const auto* complete = std::get_if<blobs::api::proto::BlobStatus::Complete>(&status->status);
  co_return complete && complete->size == blob_size;
}

// The blob's header, read and checked: the opener of its segments.
asio::awaitable<std::expected<SegmentOpener, VaultError>> read_header(const blobs::api::Store& store,
                                                                      const blobs::Hash& hash, const SecretBytes& dek) {
  auto reader = blobs::api::Blobs(store).reader_with_opts({hash});
  std::array<uint8_t, kDcb1HeaderSize> header{};
  auto header_op = fill(reader, header);
  auto header_len = co_await std::move(header_op);
  if (!header_len || *header_len < kDcb1HeaderSize) co_return std::unexpected(VaultError::crypto(CryptoError::Truncated));
  auto opener = SegmentOpener::create(dek, header);
  if (!opener) co_return std::unexpected(VaultError::crypto(opener.error()));
  co_return std::move(*opener);
}

}  // namespace

asio::awaitable<std::expected<base::SecretVec, VaultError>> Vault::read_to_vec(const ImportedFile& file,
                                                                              const FolderKey& folder_key) const {
  // A large file that the store holds whole, at the length its record gives, is read as several verified exports
  // at once into a result allocated at its final size: the size is then vouched for by the bytes this device
  // holds, not only by the record, which comes from another device.
  const auto blob_size = dcb1_blob_size(file.size);
  const unsigned parts = detail::parallel_parts(dcb1_segment_count(file.size));
  if (blob_size && parts > 1) {
    auto dek = folder_key.unwrap_file_dek(file.wrapped_key, file.file_id);
    if (!dek) co_return std::unexpected(VaultError::key(dek.error()));
    auto whole_op = stored_whole_at(store_, file.blob_hash, *blob_size);
    if (co_await std::move(whole_op)) {
      log()->trace("read file {}: {} bytes recorded, {} parts", file.file_id.to_hex(), file.size, parts);
      auto header_op = read_header(store_, file.blob_hash, *dek);
      auto opener = co_await std::move(header_op);
      if (!opener) co_return std::unexpected(opener.error());
      auto read_op = detail::read_blob_in_parts(blobs::api::Blobs(store_), file.blob_hash, std::move(*opener),
                                                file.size, parts);
      co_return co_await std::move(read_op);
    }
  }
  base::SecretVec vec;
  vec.reserve(static_cast<size_t>(std::min(file.size, kVaultMaxReserve)));
  base::advise_huge_pages(vec.data(), vec.capacity());
  // Each segment is opened straight into the result. Past what was reserved it grows fourfold (never past the
  // recorded size, which read_segments holds it to): at most four times the plaintext that has arrived, with
  // fewer copies of it than doubling.
  const uint64_t recorded = file.size;
  const PlainOut out{[&vec, recorded](size_t n) {
                       const size_t at = vec.size();
                       if (at + n > vec.capacity()) {
                         const uint64_t grown = std::min<uint64_t>(recorded, uint64_t{4} * vec.capacity());
                         vec.reserve(std::max<size_t>(at + n, static_cast<size_t>(grown)));
                         base::advise_huge_pages(vec.data(), vec.capacity());
                       }
                       vec.resize(at + n);
                       return vec.mutable_bytes().subspan(at, n);
                     },
                     [](std::span<const uint8_t>) { return std::expected<void, VaultError>{}; }};
  auto op = read_segments(store_, file, folder_key, out);
  auto total = co_await std::move(op);
  if (!total) co_return std::unexpected(total.error());  // vec is zeroed as it goes
  co_return std::move(vec);
}

namespace {

// A temp file beside its target that is removed unless it was renamed over the target.
class TempBeside {
 public:
  static std::expected<TempBeside, VaultError> create(const std::filesystem::path& target) {
    std::array<uint8_t, 8> r{};
    if (!base::random::fill(r)) return std::unexpected(VaultError::random("no random bytes for a temp name"));
    std::string suffix;
    for (uint8_t b : r) suffix += fmt::format("{:02x}", b);
    auto path = target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(VaultError::io(path.string() + ": " + errno_text(errno)));
    TempBeside t(path, fd);
    // The mode whatever the umask: the plaintext is for this user alone.
    if (::fchmod(fd, 0600) != 0) return std::unexpected(VaultError::io(path.string() + ": " + errno_text(errno)));
    return t;
  }
  TempBeside(TempBeside&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), keep_(o.keep_) {
    o.keep_ = true;
  }
  TempBeside& operator=(TempBeside&&) = delete;
  ~TempBeside() {
    if (fd_ >= 0) ::close(fd_);
    if (!keep_) ::unlink(path_.c_str());
  }

  std::expected<void, VaultError> write(std::span<const uint8_t> data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(VaultError::io(path_.string() + ": " + errno_text(errno)));
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  // Syncs the data, renames it over `target` and syncs the directory.
  std::expected<void, VaultError> commit(const std::filesystem::path& target) {
    if (::fsync(fd_) != 0) return std::unexpected(VaultError::io(path_.string() + ": " + errno_text(errno)));
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0) return std::unexpected(VaultError::io(path_.string() + ": " + errno_text(errno)));
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return std::unexpected(VaultError::io(target.string() + ": " + errno_text(errno)));
    keep_ = true;
    auto dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(VaultError::io(dir.string() + ": " + errno_text(errno)));
    const int synced = ::fsync(dfd);
    ::close(dfd);
    if (synced != 0) return std::unexpected(VaultError::io(dir.string() + ": " + errno_text(errno)));
    return {};
  }

 private:
  TempBeside(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool keep_ = false;
};

}  // namespace

asio::awaitable<std::expected<uint64_t, VaultError>> Vault::read_to_path(const ImportedFile& file,
                                                                         const FolderKey& folder_key,
                                                                         const std::filesystem::path& target) const {
  auto temp = TempBeside::create(target);
  if (!temp) co_return std::unexpected(temp.error());
  const PlainSink sink = [&temp](std::span<const uint8_t> piece) { return temp->write(piece); };
  auto op = read_to_writer(file, folder_key, sink);
  auto total = co_await std::move(op);
  if (!total) co_return std::unexpected(total.error());  // the temp file goes with `temp`
  if (auto committed = temp->commit(target); !committed) co_return std::unexpected(committed.error());
  co_return *total;
}

}  // namespace dovecask::core
