/*
 * Feeds a blob's verified items one at a time into a single weave import, then reduces the
 * import's outcome to a bool.
 */
#include "pemu_blobs/testing/store_import.hpp"

#include <utility>

#include "pemu_blobs/store/fs/entity_api.hpp"

namespace pemu::blobs::testing {

asio::awaitable<bool> import_verified(api::Store store, TestBlob blob, hashweave::ChunkRanges ranges) {
  auto op = store.import_weave(api::proto::ImportWeaveRequest{blob.hash, blob.size()}, 8);
  auto imp = co_await std::move(op);
  if (!imp) co_return false;
  for (auto& i : verified_items(blob, ranges)) {
    store::fs::ImportWeaveItem item(std::move(i));
    auto sent = co_await imp->items.send(std::move(item));
    // A refused item only ends the sending: finish still runs, and its result decides the answer.
    if (!sent) break;
  }
  auto fin = imp->finish();
  auto done = co_await std::move(fin);
  co_return done.has_value();
}

}  // namespace pemu::blobs::testing
