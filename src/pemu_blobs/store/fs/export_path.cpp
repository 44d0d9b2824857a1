// Export of a complete blob to a path: a temp file beside the target, synced and renamed; in reference mode
// the target becomes the blob's external location.
#include <fmt/format.h>

#include <algorithm>

#include "base/crypto/blake3.hpp"
#include "pemu_blobs/store/fs/copy.hpp"
#include "pemu_blobs/store/fs/local_ops.hpp"
#include "pemu_blobs/store/fs/log.hpp"
#include "pemu_blobs/store/fs/reply_stream.hpp"

namespace pemu::blobs::store::fs {

namespace {

namespace proto = api::proto;
using proto::ExportProgressItem;
using ExportTx = base::async::Sender<ExportProgressItem>;
using Result = std::expected<void, IoError>;

IoError broken_pipe() { return IoError(IoKind::BrokenPipe, "progress receiver dropped"); }

asio::awaitable<Result> send_wait(ExportTx& tx, ExportProgressItem item) {
  auto sent = co_await tx.send(std::move(item));
  if (!sent) co_return std::unexpected(broken_pipe());
  co_return Result{};
}

// The temp file beside the target: same directory, so that the final rename stays on one file system.
std::filesystem::path temp_beside(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + "." + temp_name());
}

// BLAKE3 of the file's first `size` bytes, which must be all of it: an external file may have changed under
// its hash, and nothing unverified leaves the store.
Result verify_file(const File& file, uint64_t size, const Hash& hash) {
  auto len = file.len();
  if (!len) return std::unexpected(len.error());
  base::crypto::blake3::Hasher hasher;
  std::vector<uint8_t> buf(std::min<uint64_t>(size, 1 << 20));
  uint64_t offset = 0;
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - offset));
    auto n = file.read_at(offset, std::span(buf).first(want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.update(std::span(buf).first(*n));
    offset += *n;
  }
  if (*len != size || offset != size || Hash::from_bytes(hasher.finalize()) != hash)
    return std::unexpected(IoError(IoKind::InvalidData, "external data does not match its hash"));
  return {};
}

struct ExportPlan {
  const EntityState& state;
  const proto::ExportPathRequest& request;
  ExportTx& tx;
};

// Copies (clone or plain copy) `source` to the temp file and syncs it; the temp file is removed on failure.
asio::awaitable<std::expected<CopyResult, IoError>> copy_to_temp(ExportPlan& p, const std::filesystem::path& source,
                                                                 const TempPath& temp, uint64_t size, bool verify) {
  FileSystem& fs = *p.state.global->fs;
  ExportTx& tx = p.tx;
  const CopyProgressFn progress = [&tx](uint64_t offset) -> Result {
    auto sent = tx.try_send(ExportProgressItem{ExportProgressItem::CopyProgress{offset}});
    if (!sent && sent.error().closed()) return std::unexpected(broken_pipe());
    return {};
  };
  auto copied = co_await reflink_or_copy_with_progress(fs, source, temp.path(), size, progress);
  if (!copied) co_return std::unexpected(copied.error());
  auto file = fs.open(temp.path(), OpenMode::ReadWrite);
  if (!file) co_return std::unexpected(file.error());
  if (verify)
    if (auto v = verify_file(**file, size, p.request.hash); !v) co_return std::unexpected(v.error());
  if (auto s = (*file)->sync_all(); !s) co_return std::unexpected(s.error());
  co_return *copied;
}

// The temp file becomes the target; its directory entry is made durable.
Result publish(FileSystem& fs, TempPath& temp, const std::filesystem::path& target) {
  if (auto r = fs.rename(temp.path(), target); !r) return r;
  temp.release();
  return fs.sync_dir(target.parent_path());
}

asio::awaitable<Result> export_path_impl(const EntityState& state, const proto::ExportPathRequest& request,
                                         ExportTx& tx) {
  const auto& target = request.target;
  if (!target.is_absolute()) co_return std::unexpected(IoError(IoKind::InvalidInput, "path is not absolute"));
  FileSystem& fs = *state.global->fs;
  if (target.has_parent_path())
    if (auto r = fs.create_dir_all(target.parent_path()); !r) co_return r;

  EntryState entry = EntryState::complete(InlineData<hashweave::Bytes>{}, NotNeededOutboard{});
  if (request.hash != Hash::empty()) {
    auto got = co_await state.global->meta->get(request.hash);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return std::unexpected(IoError(IoKind::NotFound, "no entry found"));
    if ((*got)->as_partial()) co_return std::unexpected(IoError(IoKind::InvalidInput, "cannot export partial entry"));
    entry = std::move(**got);
  }
  log()->trace("exporting {} to {}", request.hash.to_hex(), target.string());
  const auto& complete = *entry.as_complete();
  const auto* inline_data = std::get_if<InlineData<hashweave::Bytes>>(&complete.data_location);
  const auto* owned = std::get_if<OwnedData>(&complete.data_location);
  const auto* external = std::get_if<ExternalData>(&complete.data_location);
  if (external && external->paths.empty())
    co_return std::unexpected(IoError(IoKind::NotFound, "no external data path"));
  const uint64_t size = inline_data ? inline_data->data.size() : owned ? owned->size : external->size;
  ExportProgressItem size_item{ExportProgressItem::Size{size}};
  if (auto r = co_await send_wait(tx, std::move(size_item)); !r) co_return r;

  const std::shared_ptr<FileSystem> fsp = state.global->fs;
  TempPath temp(fsp, temp_beside(target));
  ExportPlan plan{state, request, tx};
  const bool reference = request.mode == proto::ExportMode::TryReference;
  if (inline_data) {
    // Inline data is written out in either mode; the metadata stays as it is.
    auto file = fs.open(temp.path(), OpenMode::WriteCreateTruncate);
    if (!file) co_return std::unexpected(file.error());
    if (auto w = (*file)->write_all_at(0, inline_data->data.span()); !w) co_return w;
    if (auto s = (*file)->sync_all(); !s) co_return s;
    if (auto r = publish(fs, temp, target); !r) co_return r;
  } else if (!reference) {
    const auto source = owned ? state.global->options->path.data_path(request.hash) : external->paths.front();
    auto copied = co_await copy_to_temp(plan, source, temp, size, external != nullptr);
    if (!copied) co_return std::unexpected(copied.error());
    if (auto r = publish(fs, temp, target); !r) co_return r;
    log()->trace("exported {} to {}, {}", source.string(), target.string(), debug(*copied));
  } else if (external) {
    const auto& source = external->paths.front();
    auto copied = co_await copy_to_temp(plan, source, temp, size, true);
    if (!copied) co_return std::unexpected(copied.error());
    if (auto r = publish(fs, temp, target); !r) co_return r;
    log()->trace("exported {} also to {}, {}", source.string(), target.string(), debug(*copied));
    EntryState next = EntryState::complete(ExternalData{add_external_path(external->paths, target), size},
                                           complete.outboard_location);
    if (auto r = co_await state.global->meta->set(request.hash, std::move(next)); !r) co_return r;
  } else {
    // The owned file is linked (or, across file systems, copied) to the target first; the store lets go of its
    // own file only after the new location is committed, so the data always has a recorded home.
    const auto data_path = state.global->options->path.data_path(request.hash);
    if (auto linked = fs.hard_link(data_path, temp.path()); !linked) {
      auto copied = co_await copy_to_temp(plan, data_path, temp, size, false);
      if (!copied) co_return std::unexpected(copied.error());
    }
    if (auto r = publish(fs, temp, target); !r) co_return r;
    EntryState next = EntryState::complete(ExternalData{{target}, size}, complete.outboard_location);
    if (auto r = co_await state.global->meta->set(request.hash, std::move(next)); !r) co_return r;
    if (auto r = fs.remove_file(data_path); !r)
      log()->warn("removing {} after its export to {}: {}", data_path.string(), target.string(), r.error().to_string());
    else if (auto d = fs.sync_dir(data_path.parent_path()); !d)
      log()->warn("syncing {}: {}", data_path.parent_path().string(), d.error().to_string());
  }
  // The last item never holds the task up: a client that stopped reading must not stall the store's shutdown.
  if (tx.is_closed()) co_return std::unexpected(broken_pipe());
  send_last(tx, ExportProgressItem{ExportProgressItem::Done{}});
  co_return Result{};
}

}  // namespace

std::vector<std::filesystem::path> add_external_path(std::vector<std::filesystem::path> paths,
                                                     const std::filesystem::path& target) {
  paths.push_back(target);
  // path::compare orders component by component.
  std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.compare(b) < 0; });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.size() > kMaxExternalPaths) paths.resize(kMaxExternalPaths);
  return paths;
}

asio::awaitable<void> export_path(EntityState state, proto::ExportPathRequest request, ExportTx tx) {
  log()->trace("ExportPath {{ hash: {}, mode: {}, target: \"{}\" }}", request.hash.to_hex(), proto::debug(request.mode),
               request.target.string());
  co_await load(state);
  auto result = co_await export_path_impl(state, request, tx);
  if (!result) {
    ExportProgressItem failed{ExportProgressItem::Failed{std::move(result.error())}};
    send_last(std::move(tx), std::move(failed));
  }
}

}  // namespace pemu::blobs::store::fs
