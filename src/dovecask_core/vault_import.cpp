// A large file sealed piece by piece into reused buffers and streamed into the store as one byte-stream import.
#include "dovecask_core/vault_import.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "pemu_blobs/api/tags.hpp"

namespace dovecask::core::detail {

namespace blobs = pemu::blobs;
namespace async = base::async;
namespace proto = blobs::api::proto;

namespace {

// Pieces that may wait for the store besides the one it writes: enough to keep it busy while one is sealed.
constexpr size_t kPiecesAhead = 4;
// Buffers kept for reuse: every piece in flight, the one being sealed, and one more.
constexpr size_t kSpareBuffers = kPiecesAhead + 3;

// Ciphertext buffers (no secret) handed to the store as shared bytes; a buffer comes back here when the store
// drops the bytes, so that later pieces reuse memory whose pages are already mapped.
class PieceBuffers : public std::enable_shared_from_this<PieceBuffers> {
 public:
  std::unique_ptr<std::vector<uint8_t>> take() {
    std::lock_guard l(mu_);
    if (spare_.empty()) return std::make_unique<std::vector<uint8_t>>();
    auto v = std::move(spare_.back());
    spare_.pop_back();
    return v;
  }
  hashweave::Bytes share(std::unique_ptr<std::vector<uint8_t>> v) {
    std::shared_ptr<std::vector<uint8_t>> owner(v.release(), [self = shared_from_this()](std::vector<uint8_t>* p) {
      self->give_back(std::unique_ptr<std::vector<uint8_t>>(p));
    });
    return hashweave::Bytes::from_shared(std::move(owner));
  }

 private:
  void give_back(std::unique_ptr<std::vector<uint8_t>> v) {
    std::lock_guard l(mu_);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(v));
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> spare_;
};

bool is_final(const proto::AddProgressItem& item) {
  return std::holds_alternative<proto::AddProgressItem::Finished>(item.item) ||
         std::holds_alternative<proto::AddProgressItem::Failed>(item.item);
}

// Reads the import's progress to its final item (Finished or Failed); none when the stream ends without one.
// Runs beside the sender, so that the store never waits for room in the progress channel while the sender
// waits for room in the update channel.
asio::awaitable<std::optional<proto::AddProgressItem>> final_item(blobs::api::Store::Receiver<proto::AddProgressItem> rx) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return std::nullopt;
    if (is_final(*item)) co_return std::move(*item);
  }
}

}  // namespace

asio::awaitable<std::expected<blobs::HashAndFormat, VaultError>> import_sealed_stream(
    const blobs::api::Store& store, const SegmentSealer& sealer, std::span<const uint8_t> plaintext, std::string tag,
    uint64_t piece_segments) {
  const auto blob_size = dcb1_blob_size(plaintext.size());
  if (!blob_size) co_return std::unexpected(VaultError::crypto(CryptoError(CryptoError::TooLarge)));
  const uint64_t segments = dcb1_segment_count(plaintext.size());
  piece_segments = std::max<uint64_t>(piece_segments, 1);
  const auto rt = async::RuntimeHandle::current();
  if (!rt) co_return std::unexpected(VaultError::store("no run time to stream the import on"));

  auto start_op = store.import_byte_stream(proto::ImportByteStreamRequest{blobs::BlobFormat::Raw, proto::Scope::global()},
                                           kPiecesAhead);
  auto started = co_await std::move(start_op);
  if (!started) co_return std::unexpected(store_err(started.error()));
  auto progress_task = final_item(std::move(started->progress));
  auto progress = rt->spawn(std::move(progress_task)).abort_on_drop();
  // Dropping the sender before Done fails the import at the store, which then removes its temp file.
  std::optional<blobs::api::Store::Sender<proto::ImportByteStreamUpdate>> updates(std::move(started->updates));

  auto buffers = std::make_shared<PieceBuffers>();
  bool store_gone = false;
  for (uint64_t first = 0; first < segments && !store_gone; first += piece_segments) {
    const uint64_t end = std::min(segments, first + piece_segments);
    const size_t plain_from = static_cast<size_t>(first * kDcb1SegmentSize);
    const size_t plain_to = static_cast<size_t>(std::min<uint64_t>(end * kDcb1SegmentSize, plaintext.size()));
    const size_t header = first == 0 ? kDcb1HeaderSize : 0;
    auto piece = buffers->take();
    piece->resize(header + (plain_to - plain_from) + (end - first) * kDcb1TagSize);
    std::copy(sealer.header().begin(), sealer.header().begin() + static_cast<ptrdiff_t>(header), piece->begin());
    // Sealed here, between suspensions: nothing borrows the plaintext once this coroutine is gone.
    size_t at = header;
    for (uint64_t i = first; i < end; ++i) {
      const size_t from = static_cast<size_t>(i * kDcb1SegmentSize);
      const size_t len = std::min(kDcb1SegmentSize, plaintext.size() - from);
      const auto out = std::span(*piece).subspan(at, len + kDcb1TagSize);
      if (auto r = sealer.seal(static_cast<uint32_t>(i), plaintext.subspan(from, len), i + 1 == segments, out); !r)
        co_return std::unexpected(VaultError::crypto(r.error()));
      at += len + kDcb1TagSize;
    }
    proto::ImportByteStreamUpdate update{proto::ImportByteStreamUpdate::Bytes{buffers->share(std::move(piece))}};
    auto sent = co_await updates->send(std::move(update));
    store_gone = !sent.has_value();  // the store ended the import: its progress says why
  }
  if (!store_gone) {
    proto::ImportByteStreamUpdate done{proto::ImportByteStreamUpdate::Done{}};
    (void)co_await updates->send(std::move(done));
  }
  updates.reset();

  auto join_op = progress.join();
  auto joined = co_await std::move(join_op);
  if (!joined) co_return std::unexpected(VaultError::store("import progress: " + joined.error().to_string()));
  // The same errors as the client's own wait for a tag.
  if (!*joined)
    co_return std::unexpected(store_err(blobs::api::RequestError(blobs::api::IoError(blobs::api::IoKind::Other,
                                                                                      "unexpected end of stream"))));
  if (auto* failed = std::get_if<proto::AddProgressItem::Failed>(&(*joined)->item))
    co_return std::unexpected(store_err(blobs::api::RequestError::inner(blobs::api::Error(failed->error))));
  // The temp tag holds the blob until the named tag is in place; it goes when this call returns.
  const blobs::TempTag temp = std::move(std::get<proto::AddProgressItem::Finished>((*joined)->item).tag);
  const blobs::HashAndFormat value = temp.hash_and_format();
  blobs::api::Tags tags(store);
  auto set_op = tags.set(tag, value);
  auto set = co_await std::move(set_op);
  if (!set) co_return std::unexpected(store_err(set.error()));
  co_return value;
}

}  // namespace dovecask::core::detail
