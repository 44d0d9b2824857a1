// A blob imported through the store's public interface, as a peer's verified stream would deliver it.
#pragma once

#include <asio/awaitable.hpp>

#include "hashweave/ranges.hpp"
#include "pemu_blobs/api/store.hpp"
#include "pemu_blobs/testing/blob_fixture.hpp"

namespace pemu::blobs::testing {

// Sends the verified items of `ranges` of `blob` into one weave import and finishes it; true when the store
// accepted the import.
asio::awaitable<bool> import_verified(api::Store store, TestBlob blob, hashweave::ChunkRanges ranges);

}  // namespace pemu::blobs::testing
