// The engine's default author: the author id that writes go under when the caller names none, kept in memory
// or in a file of its own ("default-author": the id's 64 lower-case hex digits, nothing else).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>

#include <asio/awaitable.hpp>

#include "pemu_docs/actor/sync_handle.hpp"

namespace pemu::docs::engine {

using actor::Error;
using actor::Result;

// Where the default author is kept.
class DefaultAuthorStorage {
 public:
  // Nothing is written; a new author is made at every start.
  static DefaultAuthorStorage mem() { return DefaultAuthorStorage(std::nullopt); }
  static DefaultAuthorStorage persistent(std::filesystem::path file) { return DefaultAuthorStorage(std::move(file)); }

  // The stored author, which must exist in the document store; without a stored one, a new author is made,
  // imported and persisted.
  asio::awaitable<Result<AuthorId>> load(const actor::SyncHandle& sync) const;
  // Replaces the file's content with the id's text form (a no-op in memory). The new content replaces the old
  // one whole: a crash leaves either of them, never a mixture. Fails with "Failed to write the default author
  // to `<path>`", caused by the file error or "background task failed".
  asio::awaitable<Result<void>> persist(AuthorId author) const;

  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  explicit DefaultAuthorStorage(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  std::optional<std::filesystem::path> file_;
};

// The current default author. get() never waits; set() persists first and changes the value only on success.
class DefaultAuthor {
 public:
  static asio::awaitable<Result<std::shared_ptr<DefaultAuthor>>> load(DefaultAuthorStorage storage,
                                                                      const actor::SyncHandle& sync);

  AuthorId get() const;
  // Fails with "The author does not exist" when `author` is not stored; the file and the value then stay.
  asio::awaitable<Result<void>> set(AuthorId author, const actor::SyncHandle& sync);

  DefaultAuthor(AuthorId value, DefaultAuthorStorage storage) : value_(value), storage_(std::move(storage)) {}

 private:
  mutable std::shared_mutex mu_;
  AuthorId value_;  // guarded by mu_
  DefaultAuthorStorage storage_;
};

// The path's text for messages: invalid UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace pemu::docs::engine
