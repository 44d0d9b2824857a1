// Finishing a local import on the blob's entity: durable files first, then the committed entry, then storage.
#include <fmt/format.h>

#include "pemu_blobs/store/fs/local_ops.hpp"
#include "pemu_blobs/store/fs/log.hpp"

namespace pemu::blobs::store::fs {

namespace {

namespace proto = api::proto;
using proto::AddProgressItem;

std::expected<void, IoError> move_into_place(FileSystem& fs, TempPath& temp, const std::filesystem::path& to,
                                             std::string_view what) {
  if (log()->should_log(spdlog::level::trace))
    log()->trace("moving temp file to owned {} location: {} -> {}", what, temp.path().string(), to.string());
  if (auto r = fs.rename(temp.path(), to); !r) {
    log()->error("failed to move temp file {} to owned {} location {}: {}", temp.path().string(), what, to.string(),
                 r.error().to_string());
    return r;
  }
  temp.release();
  return {};
}

// Back to Initial unless complete, so that the next load follows the metadata.
void reset_unless_complete(const EntityState& state) {
  if (!state.handle.read([](const WeaveFileStorage& s) { return s.is_complete(); })) state.handle.reset();
}

}  // namespace

asio::awaitable<std::expected<void, IoError>> finish_import_impl(const EntityState& state, ImportEntry& entry) {
  if (entry.hash == Hash::empty()) co_return std::expected<void, IoError>{};
  co_await load(state);
  if (state.global->protect) state.global->protect(entry.hash);
  FileSystem& fs = *state.global->fs;
  const BlobContext blob = state.blob();

  // 1. Everything that will be recorded is on disk before its name changes.
  auto* temp_data = std::get_if<TempFileSource>(&entry.source);
  auto* temp_outboard = std::get_if<TempOutboard>(&entry.outboard);
  if (temp_data)
    if (auto r = temp_data->file->sync_all(); !r) co_return r;
  if (temp_outboard)
    if (auto r = temp_outboard->file->sync_all(); !r) co_return r;
  // 2. Renamed into place, then the directory entries made durable. A failed rename fails the import: a stale
  // file at the owned path is never taken for this import's data. Once a file is replaced, a partial storage
  // that held the old one is read again from the metadata on any failure.
  bool replaced = false;
  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    if (replaced) reset_unless_complete(state);
    return std::unexpected(std::move(e));
  };
  if (temp_data) {
    if (auto r = move_into_place(fs, temp_data->temp, blob.paths.data, "data"); !r) co_return fail(r.error());
    replaced = true;
  }
  if (temp_outboard) {
    if (auto r = move_into_place(fs, temp_outboard->temp, blob.paths.outboard, "outboard"); !r) co_return fail(r.error());
    replaced = true;
  }
  if (replaced)
    if (auto r = fs.sync_dir(state.global->options->path.data_dir); !r) co_return fail(r.error());

  // 3. The complete entry and the storage that serves it.
  CompleteStorage complete{hashweave::Bytes(), hashweave::Bytes()};
  DataLocation<hashweave::Bytes> data_location;
  if (temp_data) {
    auto f = fs.open(blob.paths.data, OpenMode::Read);
    if (!f) co_return fail(f.error());
    complete.data = MemFile{std::move(*f), temp_data->size};
    data_location = OwnedData{temp_data->size};
  } else if (auto* ext = std::get_if<ExternalSource>(&entry.source)) {
    complete.data = MemFile{std::move(ext->file), ext->size};
    data_location = ExternalData{{ext->path}, ext->size};
  } else {
    const auto& bytes = std::get<MemorySource>(entry.source).data;
    complete.data = bytes;
    data_location = InlineData<hashweave::Bytes>{bytes};
  }
  OutboardLocation<hashweave::Bytes> outboard_location = NotNeededOutboard{};
  if (temp_outboard) {
    auto f = fs.open(blob.paths.outboard, OpenMode::Read);
    if (!f) co_return fail(f.error());
    complete.outboard = MemFile{std::move(*f), 0};
    outboard_location = OwnedOutboard{};
  } else if (const auto& bytes = std::get<hashweave::Bytes>(entry.outboard); !bytes.empty()) {
    complete.outboard = bytes;
    outboard_location = InlineOutboard<hashweave::Bytes>{bytes};
  }

  // 4. Recorded (answered after the commit), and only then served.
  EntryState entry_state = EntryState::complete(std::move(data_location), std::move(outboard_location));
  auto recorded = co_await state.global->meta->set(entry.hash, std::move(entry_state));
  if (!recorded) {
    // Partial storage may hold files this import replaced: it is read again from what the metadata says.
    reset_unless_complete(state);
    co_return std::unexpected(recorded.error());
  }
  state.handle.modify([&](WeaveFileStorage& s) {
    const bool replace = std::holds_alternative<WeaveFileStorage::Absent>(s.state) ||
                         std::holds_alternative<PartialMemStorage>(s.state) ||
                         std::holds_alternative<PartialFileStorage>(s.state);
    if (replace) s.state = std::move(complete);
    return true;  // observers are woken either way
  });
  co_return std::expected<void, IoError>{};
}

asio::awaitable<void> finish_import(EntityState state, TempTag tag, FinishImport command) {
  if (log()->should_log(spdlog::level::trace)) log()->trace("{}", command.debug());
  co_await load(state);
  auto result = co_await finish_import_impl(state, command.entry);
  // The entry's remaining temp files (after a failure) are removed before the caller hears of the end.
  command.entry = ImportEntry{};
  if (!result) {
    AddProgressItem item{AddProgressItem::Failed{std::move(result.error())}};
    (void)co_await command.tx.send(std::move(item));
    co_return;  // the tag is dropped here, which releases its count
  }
  // The progress channel is in-process: the tag travels with its release link and is never leaked.
  AddProgressItem item{AddProgressItem::Finished{std::move(tag)}};
  (void)co_await command.tx.send(std::move(item));
}

void finish_import_refused(FinishImport command, const IoError& error) {
  command.entry = ImportEntry{};
  command.tx.try_send(AddProgressItem{AddProgressItem::Failed{error}});
}

}  // namespace pemu::blobs::store::fs
