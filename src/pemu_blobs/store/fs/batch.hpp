// The batch task: hands the client its scope, releases the values the client lets go, and ends the scope
// when the client's update stream ends.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "pemu_blobs/store/fs/command.hpp"
#include "pemu_blobs/store/fs/internal_command.hpp"
#include "pemu_blobs/store/fs/temp_tags.hpp"

namespace pemu::blobs::store::fs {

// Always sends ClearScope for `id` on `internal` at its end, whatever became of the client. The store's closing
// ends the batch as the end of the client's update stream does.
asio::awaitable<void> handle_batch(cmd::Batch command, api::proto::Scope id, std::shared_ptr<TempTagScope> scope,
                                   base::async::Sender<FsInternalCommand> internal,
                                   base::async::CancellationToken closing = {});

}  // namespace pemu::blobs::store::fs
