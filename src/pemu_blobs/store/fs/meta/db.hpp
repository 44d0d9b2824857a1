// Db: the handle through which the store reaches the metadata actor. It holds only the sending end of the
// actor's bounded command channel and is cheap to copy; when the last copy goes, the actor ends.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/channel.hpp"
#include "pemu_blobs/api/error.hpp"
#include "pemu_blobs/store/fs/meta/proto.hpp"

namespace pemu::blobs::store::fs::meta {

// The command channel's capacity.
inline constexpr size_t kCommandChannelCapacity = 100;

class Db {
 public:
  Db() = default;
  explicit Db(base::async::Sender<Command> tx) : tx_(std::move(tx)) {}

  // Queues a command, waiting for room; the answer goes to the command's own reply channel. "actor down" (kind
  // other) when the actor has ended; the command is then dropped, which closes its reply channel.
  asio::awaitable<std::expected<void, api::IoError>> send(Command cmd);

  // The hash's state with its inline bytes attached; none when it has no row. "send get" / "receive get" when the
  // actor is gone, the actor's error (as an I/O error) when its read failed.
  asio::awaitable<std::expected<std::optional<EntryState>, api::IoError>> get(Hash hash, Span span = {});

  // Replaces the hash's state; answered once the change is committed. "send update" / "receive update" when the
  // actor is gone, the actor's error (as an I/O error) when the write or its batch's commit failed.
  asio::awaitable<std::expected<void, api::IoError>> set(Hash hash, EntryState state, Span span = {});

  // Merges the state into the stored one without waiting for the answer: "send update" only when the actor is
  // gone. A failure is logged by the actor.
  asio::awaitable<std::expected<void, api::IoError>> update(Hash hash, EntryState state, Span span = {});

  // The tables of a read transaction of the last commit. "send snapshot" / "receive snapshot" when the actor is
  // gone, the actor's error when the transaction could not begin.
  asio::awaitable<std::expected<std::unique_ptr<ReadOnlyTables>, api::IoError>> snapshot(Span span = {});

  // Answered once every earlier command is committed.
  asio::awaitable<std::expected<void, api::IoError>> sync(Span span = {});
  // Closes the database and ends the actor; answered after the close.
  asio::awaitable<std::expected<void, api::IoError>> shutdown(Span span = {});
  // Prints every row of the four tables to standard output (diagnostics and tests).
  asio::awaitable<std::expected<void, api::IoError>> dump(Span span = {});

  bool is_closed() const { return tx_.is_closed(); }
  base::async::Sender<Command>& sender() { return tx_; }

 private:
  base::async::Sender<Command> tx_;
};

// A command channel of `capacity` slots: the Db handle and the receiving end for Actor::create.
std::pair<Db, base::async::Receiver<Command>> command_channel(size_t capacity = kCommandChannelCapacity);

}  // namespace pemu::blobs::store::fs::meta
