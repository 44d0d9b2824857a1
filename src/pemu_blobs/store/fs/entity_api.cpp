// An entity's loading, batch writes with their recorded entry states, and closing.
#include "pemu_blobs/store/fs/entity_api.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "pemu_blobs/store/fs/log.hpp"

namespace pemu::blobs::store::fs {

namespace {

WeaveFileStorage poisoned() { return WeaveFileStorage{WeaveFileStorage::Poisoned{}}; }

// What the loader puts in place of Loading.
asio::awaitable<WeaveFileStorage> open_entity(const EntityState& state) {
  if (state.id == Hash::empty())
    co_return WeaveFileStorage{CompleteStorage{hashweave::Bytes(), hashweave::Bytes()}};
  auto entry = co_await state.global->meta->get(state.id);
  if (!entry) {
    log()->warn("loading {}: {}", state.id.fmt_short(), entry.error().to_string());
    co_return poisoned();
  }
  auto opened = open_storage(state.blob(), *entry);
  if (!opened) {
    log()->warn("opening {}: {}", state.id.fmt_short(), opened.error().to_string());
    co_return poisoned();
  }
  if (opened->reconstructed) {
    auto set = co_await state.global->meta->set(state.id, std::move(*opened->reconstructed));
    if (!set) {
      log()->warn("recording reconstructed {}: {}", state.id.fmt_short(), set.error().to_string());
      co_return poisoned();
    }
  }
  co_return std::move(opened->storage);
}

}  // namespace

hashweave::ChunkRanges chunk_range(const hashweave::Leaf& leaf) {
  const uint64_t start = leaf.offset / 1024 + (leaf.offset % 1024 != 0);
  const uint64_t end_byte = leaf.offset + leaf.data.size();  // requires: no overflow (checked by the callers)
  const uint64_t end = end_byte / 1024 + (end_byte % 1024 != 0);
  return hashweave::ChunkRanges::range(hashweave::ChunkNum(start), hashweave::ChunkNum(end));
}

IoError busy_error() { return IoError(IoKind::ResourceBusy); }
IoError dead_error() { return IoError(IoKind::Other, "entity is dead"); }

asio::awaitable<void> load(EntityState state) {
  bool loader = false;
  bool wait = false;
  state.handle.modify([&](WeaveFileStorage& s) {
    if (s.is_initial()) {
      s.state = WeaveFileStorage::Loading{};
      loader = true;
      return true;
    }
    wait = s.is_loading();
    return false;
  });
  if (wait) {
    // Subscribed after the check: a load that ended in between shows in the state read below.
    auto rx = state.handle.subscribe();
    while (state.handle.read([](const WeaveFileStorage& s) { return s.is_loading(); })) {
      if (!co_await rx.changed()) break;
    }
    co_return;
  }
  if (!loader) co_return;
  WeaveFileStorage next = co_await open_entity(state);
  state.handle.replace(std::move(next));
}

asio::awaitable<std::expected<void, IoError>> write_batch(EntityState state, uint64_t size,
                                                          std::vector<WeaveContentItem> batch,
                                                          hashweave::ChunkRanges ranges) {
  const Bitfield batch_bitfield = Bitfield::make(std::move(ranges), size);
  if (log()->should_log(spdlog::level::trace))
    log()->trace("write_batch bitfield={} batch={}", batch_bitfield.debug(), batch.size());
  const BlobContext blob = state.blob();
  std::optional<EntryState> entry;
  std::optional<IoError> refused;
  bool written = false;
  state.handle.modify([&](WeaveFileStorage& s) {
    // A storage that is not loaded (put back to Initial after a failed record) or poisoned has nowhere to keep
    // the batch: the caller must learn that its items were not written. It stays as it is, so that the next
    // load starts over.
    if (s.is_initial() || s.is_loading() || std::holds_alternative<WeaveFileStorage::Poisoned>(s.state)) {
      refused = s.unreadable();
      return false;
    }
    WeaveFileStorage taken = std::exchange(s, poisoned());
    auto applied = apply_batch(std::move(taken), blob, batch_bitfield, batch);
    if (!applied) {
      log()->warn("write batch for {}: {}", state.id.fmt_short(), applied.error().to_string());
      return false;
    }
    s = std::move(applied->storage);
    entry = std::move(applied->entry);
    written = true;
    return true;
  });
  if (refused) co_return std::unexpected(std::move(*refused));
  if (!written) co_return std::unexpected(IoError(IoKind::Other, "write batch failed"));
  if (entry) {
    auto recorded = co_await state.global->meta->update(state.id, std::move(*entry));
    if (!recorded) {
      // The storage is ahead of the metadata: start over from what the metadata holds.
      state.handle.reset();
      co_return std::unexpected(IoError(IoKind::Other, "send update", base::AnyError(recorded.error())));
    }
  }
  co_return std::expected<void, IoError>{};
}

void persist(const EntityState& state) {
  WeaveFileStorage taken = poisoned();
  state.handle.modify([&](WeaveFileStorage& s) {
    std::swap(taken, s);
    return false;
  });
  // Only a partial blob in files has anything to write on closing (its bitfield): the others need no paths.
  if (std::holds_alternative<PartialFileStorage>(taken.state)) close_storage(std::move(taken), state.blob());
}

}  // namespace pemu::blobs::store::fs
