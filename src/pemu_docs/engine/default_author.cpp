// The default author's storage (memory or a file replaced whole) and its current value.
#include "pemu_docs/engine/default_author.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/async/blocking.hpp"
#include "base/text.hpp"

namespace pemu::docs::engine {

namespace {

// The failure is wrapped rather than replaced: the outer message names the file, and `cause` keeps
// the step that failed, such as the text made by errno_error.
Error write_failed(const std::filesystem::path& file, Error cause) {
  return Error("Failed to write the default author to `" + path_text_lossy(file) + "`", std::move(cause));
}

// Takes the error number as an argument instead of reading errno, so callers can save it before
// clean-up calls overwrite it. With "open" and EACCES the text is "open: Permission denied".
Error errno_error(std::string_view what, int err) {
  return Error(std::string(what) + ": " + std::error_code(err, std::generic_category()).message());
}

// Writes `text` to a fresh file beside `file`, syncs it and renames it over `file`, then syncs the directory.
std::expected<void, Error> replace_file(const std::filesystem::path& file, const std::string& text) {
  // The temporary file gets the same directory as the target ("default-author" becomes
  // "default-author.tmp"), because a rename is only atomic within one file system.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  // O_TRUNC clears what an interrupted earlier write may have left under this name. Mode 0600
  // gives access to the owner alone when the file is created.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error("open", errno));
  size_t done = 0;
  // A write may take fewer bytes than asked. If 40 of 64 go out first, `done` is 40 and the next
  // round sends the remaining 24.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and unlink may change errno before the message is built.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(errno_error("write", err));
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename. Otherwise a crash could leave the final name
  // pointing at a file whose content was never stored.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error("fsync", err));
  }
  ::close(fd);
  // From here on readers see either the old file or the new one; until this call succeeds the old
  // content is untouched.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error("rename", err));
  }
  // A bare file name has no parent path, and an empty path cannot be opened, so the current
  // directory stands in.
  const auto dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The file's content; nullopt when it does not exist.
std::expected<std::optional<std::string>, Error> read_file(const std::filesystem::path& file) {
  // A path whose state cannot be asked counts as absent: a new author is made (and its write then fails).
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  // A file that exists but cannot be opened is an error and not nullopt, or load() would make a
  // new author and replace the stored one.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(Error("cannot open the file"));
  std::string text;
  char buf[128];
  // The file holds 64 digits; anything far longer is not ours.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    // A 64-byte file fails the first 128-byte read, yet gcount() is 64, so the loop body still
    // runs and keeps the short last piece.
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each piece, so at most 4224 bytes are ever held: 32 full pieces make 4096 and
    // pass, the 33rd fails.
    if (text.size() > 4096) return std::unexpected(Error("the file is too long"));
  }
  if (!base::is_valid_utf8(text)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::string path_text_lossy(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  if (base::is_valid_utf8(raw)) return raw;
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the sequence length: 0xc3 >> 5 is 0x6, so 2 bytes. A continuation byte
    // such as 0x82 matches no case and gives 0.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len != 0 && i + len <= raw.size() && base::is_valid_utf8(std::string_view(raw).substr(i, len))) {
      out.append(raw, i, len);
      i += len;
    } else {
      // Only one byte is skipped, so the text after a bad byte is examined afresh. A path ending
      // in the cut-off sequence e2 82 yields two replacement characters.
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

asio::awaitable<Result<AuthorId>> DefaultAuthorStorage::load(const actor::SyncHandle& sync) const {
  if (file_) {
    auto path = *file_;
    auto reading = [path] { return read_file(path); };
    auto read_op = base::async::spawn_blocking(std::move(reading));
    auto read = co_await std::move(read_op);
    const std::string read_context = "Failed to read the default author file at `" + path_text_lossy(path) + "`";
    // Three layers are unpacked in turn: the outer one fails when the background task did, the
    // middle one holds a file error, and the optional is empty when there is no file.
    if (!read) co_return std::unexpected(Error(read_context, Error("background task failed")));
    if (!*read) co_return std::unexpected(Error(read_context, (*read).error()));
    if (auto& text = **read) {
      auto id = AuthorId::from_str(*text);
      if (!id) co_return std::unexpected(Error("Failed to parse the default author from `" + path_text_lossy(path) + "`",
                                               Error(id.error())));
      auto exported = co_await sync.export_author(*id);
      if (!exported) co_return std::unexpected(std::move(exported.error()));
      // An id whose author is absent stops the start instead of falling through to a new author,
      // so the default identity never changes unnoticed.
      if (!*exported)
        co_return std::unexpected(Error("The default author is missing from the docs store. To recover, delete the file `" +
                                        path_text_lossy(path) + "`. Then pemu will create a new default author."));
      co_return *id;
    }
  }
  // Reached in memory mode and when the file does not exist; a file that can be read but not used
  // has already returned an error above.
  auto author = Author::generate();
  if (!author) co_return std::unexpected(Error("failed to create the default author", Error(author.error())));
  auto importing = sync.import_author(std::move(*author));
  auto imported = co_await std::move(importing);
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  if (file_) {
    // The author is committed before any file names it.
    auto flushing = sync.flush_store();
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  }
  auto persisted = co_await persist(*imported);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  co_return *imported;
}

asio::awaitable<Result<void>> DefaultAuthorStorage::persist(AuthorId author) const {
  if (!file_) co_return Result<void>{};
  auto path = *file_;
  // The id's text is built before the task starts, and the path is copied, so the background task
  // refers to nothing in this coroutine.
  auto writing = [path, text = author.to_string()] { return replace_file(path, text); };
  auto write_op = base::async::spawn_blocking(std::move(writing));
  auto wrote = co_await std::move(write_op);
  if (!wrote) co_return std::unexpected(write_failed(path, Error("background task failed")));
  if (!*wrote) co_return std::unexpected(write_failed(path, (*wrote).error()));
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<DefaultAuthor>>> DefaultAuthor::load(DefaultAuthorStorage storage,
                                                                            const actor::SyncHandle& sync) {
  auto loading = storage.load(sync);
  auto id = co_await std::move(loading);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return std::make_shared<DefaultAuthor>(*id, std::move(storage));
}

AuthorId DefaultAuthor::get() const {
  std::shared_lock l(mu_);
  return value_;
}

asio::awaitable<Result<void>> DefaultAuthor::set(AuthorId author, const actor::SyncHandle& sync) {
  auto exported = co_await sync.export_author(author);
  if (!exported) co_return std::unexpected(std::move(exported.error()));
  // Only proof that the author exists: the secret goes (and is wiped) at once.
  const bool exists = exported->has_value();
  exported->reset();
  if (!exists) co_return std::unexpected(Error("The author does not exist"));
  // Persisting comes before the lock is taken: the mutex is not held across a suspension, get() is
  // not blocked by disk work, and a failed write leaves value_ as it was.
  auto persisted = co_await storage_.persist(author);
  if (!persisted) co_return std::unexpected(std::move(persisted.error()));
  std::unique_lock l(mu_);
  value_ = author;
  co_return Result<void>{};
}

}  // namespace pemu::docs::engine
