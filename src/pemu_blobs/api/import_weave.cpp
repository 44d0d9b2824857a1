// Verified import through the blobs client: opening the import, and reading a pushed response into it.
#include "base/log.hpp"
#include "pemu_blobs/api/blobs.hpp"

namespace pemu::blobs::api {

namespace {

const auto& import_log() {
  static const auto l = base::log::logger("pemu_blobs::api::blobs");
  return l;
}

// Decodes every item of the response and hands it to the store. The error of the first failure, if any;
// either way the sender is dropped on return, which ends the import's data.
asio::awaitable<std::expected<void, IoError>> pump(hashweave::ResponseDecoder& decoder,
                                                   base::async::Sender<store::fs::ImportWeaveItem> items) {
  for (;;) {
    auto next = co_await decoder.next();
    if (!next) co_return std::expected<void, IoError>{};
    if (!*next) co_return std::unexpected(from_hashweave(next->error().to_io_error()));
    store::fs::ImportWeaveItem item(std::move(**next));
    auto sent = co_await items.send(std::move(item));
    if (!sent) co_return std::unexpected(from_channel(sent.error().error));
  }
}

}  // namespace

asio::awaitable<Store::Result<Store::WeaveImport>> Blobs::import_weave(const Hash& hash, uint64_t size,
                                                                       size_t local_update_cap) const {
  auto op = import_weave_with_opts(proto::ImportWeaveRequest{hash, size}, local_update_cap);
  co_return co_await std::move(op);
}

asio::awaitable<Store::Result<Store::WeaveImport>> Blobs::import_weave_with_opts(proto::ImportWeaveRequest request,
                                                                                 size_t local_update_cap) const {
  import_log()->trace("{}", proto::debug(proto::Request{request}));
  auto op = store_.import_weave(std::move(request), std::max<size_t>(local_update_cap, 1));
  co_return co_await std::move(op);
}

asio::awaitable<Store::Result<std::unique_ptr<hashweave::ExactReader>>> Blobs::import_weave_reader(
    const Hash& hash, hashweave::ChunkRanges ranges, std::unique_ptr<hashweave::ExactReader> reader) const {
  using Out = Store::Result<std::unique_ptr<hashweave::ExactReader>>;
  auto header = co_await hashweave::read_size_header(*reader);
  if (!header) co_return Out(std::unexpected(RequestError(from_hashweave(header.error()))));
  const uint64_t size = *header;
  if (size == 0) {
    if (hash == Hash::empty()) co_return Out(std::move(reader));
    co_return Out(std::unexpected(RequestError(IoError(IoKind::Other, "invalid size for hash"))));
  }
  hashweave::ResponseDecoder decoder(hash.bytes(), std::move(ranges),
                                     hashweave::WeaveTree(size, hashweave::BlockSize::standard()), std::move(reader));
  auto open_op = import_weave(hash, size, kReplyCapacity);
  auto sink = co_await std::move(open_op);
  if (!sink) co_return Out(std::unexpected(sink.error()));
  auto pump_op = pump(decoder, std::move(sink->items));
  auto pumped = co_await std::move(pump_op);
  // The store's answer decides first: its error is the cause of a pump that could not send.
  auto result = co_await sink->result.recv();
  if (!result) co_return Out(std::unexpected(RequestError(IoError(IoKind::Other, "import ended without an answer: " +
                                                                                      result.error().to_string()))));
  if (!*result) co_return Out(std::unexpected(RequestError::inner(result->error())));
  if (!pumped) co_return Out(std::unexpected(RequestError(pumped.error())));
  co_return Out(decoder.finish());
}

}  // namespace pemu::blobs::api
