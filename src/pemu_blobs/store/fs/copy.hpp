// Copying a file into or out of the store: a copy-on-write clone where the file system has one, else a plain
// copy in 1 MiB steps that offers the offset of each step as progress.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "pemu_blobs/store/fs/file_io.hpp"

namespace pemu::blobs::store::fs {

enum class CopyResult : uint8_t { Reflinked = 0, Copied = 1 };
std::string_view debug(CopyResult r);

// Offers the offset at which a copied step began, without waiting; an error (the receiver gone) ends the copy.
using CopyProgressFn = std::function<std::expected<void, IoError>(uint64_t offset)>;

// Copies `size` bytes from `source` to `target`, writing them sequentially; reads are positioned. Yields to
// the run time after each 1 MiB step. A source shorter than `size` fails with "unexpected end of file".
asio::awaitable<std::expected<void, IoError>> copy_with_progress(const File& source, File& target, uint64_t size,
                                                                 const CopyProgressFn& progress);

// Clones `source` to the new file `target`, or, when the file system cannot clone, copies it there (target
// created or truncated, mode 0600). No progress for a clone.
asio::awaitable<std::expected<CopyResult, IoError>> reflink_or_copy_with_progress(
    FileSystem& fs, const std::filesystem::path& source, const std::filesystem::path& target, uint64_t size,
    const CopyProgressFn& progress);

}  // namespace pemu::blobs::store::fs
