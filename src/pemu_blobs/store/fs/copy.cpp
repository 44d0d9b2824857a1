// Clone-or-copy of files with progress.
#include "pemu_blobs/store/fs/copy.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace pemu::blobs::store::fs {

namespace {
// Brings a file to a new path by cloning it, or by copying through one reused buffer when the
// clone fails. Each copy step fills the buffer, writes it, reports progress and then yields to the
// executor.
constexpr uint64_t kCopyStep = 1 << 20;
}  // namespace

std::string_view debug(CopyResult r) { return r == CopyResult::Reflinked ? "Reflinked" : "Copied"; }

asio::awaitable<std::expected<void, IoError>> copy_with_progress(const File& source, File& target, uint64_t size,
                                                                 const CopyProgressFn& progress) {
  std::vector<uint8_t> buf(std::min(size, kCopyStep));
  uint64_t offset = 0;
  while (offset < size) {
    // For 2.5 MiB the steps are 1, 1 and 0.5 MiB, with progress at 0, 1 and 2 MiB. The last report
    // is therefore below the size, and a size of 0 reports nothing.
    const size_t n = static_cast<size_t>(std::min(kCopyStep, size - offset));
    size_t got = 0;
    // Reads may come back short, so the step is filled before it is written.
    while (got < n) {
      auto r = source.read_at(offset + got, std::span(buf).subspan(got, n - got));
      if (!r) co_return std::unexpected(r.error());
      if (*r == 0) co_return std::unexpected(IoError(IoKind::UnexpectedEof));
      got += *r;
    }
    if (auto w = target.write_all_at(offset, std::span(buf).first(n)); !w) co_return std::unexpected(w.error());
    if (progress)
      if (auto p = progress(offset); !p) co_return std::unexpected(p.error());
    auto ex = co_await asio::this_coro::executor;
    // Posting requeues the coroutine, letting other work on the executor run between steps.
    co_await asio::post(ex, asio::use_awaitable);
    offset += n;
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<CopyResult, IoError>> reflink_or_copy_with_progress(
    FileSystem& fs, const std::filesystem::path& source, const std::filesystem::path& target, uint64_t size,
    const CopyProgressFn& progress) {
  // The reason for a failed clone is dropped; only errors from the copy reach the caller.
  if (fs.clone_file(source, target)) co_return CopyResult::Reflinked;
  auto src = fs.open(source, OpenMode::Read);
  if (!src) co_return std::unexpected(src.error());
  auto dst = fs.open(target, OpenMode::WriteCreateTruncate);
  if (!dst) co_return std::unexpected(dst.error());
  auto copied = co_await copy_with_progress(**src, **dst, size, progress);
  if (!copied) co_return std::unexpected(copied.error());
  co_return CopyResult::Copied;
}

}  // namespace pemu::blobs::store::fs
