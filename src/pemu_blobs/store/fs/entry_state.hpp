// A blob's entry state in the metadata database: complete (where its data and outboard lie) or partial (its
// size once validated). The command form carries inline bytes; the stored form carries none, the bytes being
// the inline tables' rows of the same hash.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "hashweave/io.hpp"

namespace pemu::blobs::store::fs {

// --- data and outboard locations ----------------------------------------------------------------------------

// The data lies in "inline-data-0" (the command form carries the bytes).
template <class I>
struct InlineData {
  I data{};
  friend bool operator==(const InlineData&, const InlineData&) = default;
};
// The store's own ".data" file for the hash.
struct OwnedData {
  uint64_t size = 0;
  friend bool operator==(const OwnedData&, const OwnedData&) = default;
};
// Files outside the store, each holding the whole data; the store never deletes them.
struct ExternalData {
  std::vector<std::filesystem::path> paths;
  uint64_t size = 0;
  friend bool operator==(const ExternalData&, const ExternalData&) = default;
};
// Variant order is the stored index: 0 Inline, 1 Owned, 2 External.
template <class I>
using DataLocation = std::variant<InlineData<I>, OwnedData, ExternalData>;

template <class I>
struct InlineOutboard {
  I data{};
  friend bool operator==(const InlineOutboard&, const InlineOutboard&) = default;
};
struct OwnedOutboard {
  friend bool operator==(const OwnedOutboard&, const OwnedOutboard&) = default;
};
// The outboard is empty: the blob fits in one 16 KiB chunk group.
struct NotNeededOutboard {
  friend bool operator==(const NotNeededOutboard&, const NotNeededOutboard&) = default;
};
// 0 Inline, 1 Owned, 2 NotNeeded.
template <class I>
using OutboardLocation = std::variant<InlineOutboard<I>, OwnedOutboard, NotNeededOutboard>;

// --- entry states ---------------------------------------------------------------------------------------------

template <class I>
struct Complete {
  DataLocation<I> data_location;
  OutboardLocation<I> outboard_location;
  friend bool operator==(const Complete&, const Complete&) = default;
};
struct Partial {
  std::optional<uint64_t> size;
  friend bool operator==(const Partial&, const Partial&) = default;
};

// 0 Complete, 1 Partial.
template <class I>
struct BasicEntryState {
  std::variant<Complete<I>, Partial> state;

  static BasicEntryState complete(DataLocation<I> d, OutboardLocation<I> o) {
    return {Complete<I>{std::move(d), std::move(o)}};
  }
  static BasicEntryState partial(std::optional<uint64_t> size) { return {Partial{size}}; }

  bool is_complete() const { return state.index() == 0; }
  const Complete<I>* as_complete() const { return std::get_if<Complete<I>>(&state); }
  const Partial* as_partial() const { return std::get_if<Partial>(&state); }
  friend bool operator==(const BasicEntryState&, const BasicEntryState&) = default;
};

// The command form: Inline locations carry their bytes.
using EntryState = BasicEntryState<hashweave::Bytes>;
// The stored form: the value of "blobs-0".
using StoredEntryState = BasicEntryState<std::monostate>;

// The stored form of a command-form state, and the inline bytes it leaves out (data, outboard).
struct SplitState {
  StoredEntryState stored;
  std::optional<hashweave::Bytes> inline_data;
  std::optional<hashweave::Bytes> inline_outboard;
};
SplitState split(EntryState state);
// The stored form with empty inline payloads (for merging a command-form state against a stored one).
StoredEntryState strip(const EntryState& state);
// The command form of a stored state whose inline bytes are given (each used only for an Inline location).
EntryState with_inline(StoredEntryState stored, hashweave::Bytes data, hashweave::Bytes outboard);

// --- merge ----------------------------------------------------------------------------------------------------

// The only way two states disagree: the text becomes the actor's Inconsistent error.
struct InconsistentState {
  std::string msg;
};

// Merges the state a writer brings (`incoming`) into the stored one (`old`): Partial + Complete gives the complete
// one; two Partials keep a known size, failing with "validated size mismatch A B" when both are known and differ;
// two Completes merge their data locations (Owned beats Inline beats External, the newer of equal kinds wins;
// two Externals join their paths, failing with "complete size mismatch A B" on different sizes) and keep the
// old outboard location.
std::expected<StoredEntryState, InconsistentState> union_states(StoredEntryState old, StoredEntryState incoming);

// --- log forms ------------------------------------------------------------------------------------------------

// "Partial { size: Some(20000) }", "Complete { data: Owned(1000), outboard: NotNeeded }"; an Inline data location
// shows its byte count and a three-symbol fingerprint of its buffer's address.
std::string fmt_short(const EntryState& state);
// The structure forms the dump prints: "Complete { data_location: Owned(1000), outboard_location: NotNeeded }",
// "Partial { size: None }"; stored Inline locations print as Inline(()).
std::string debug(const StoredEntryState& state);

// --- stored encoding ------------------------------------------------------------------------------------------

// Complete: 0, the data index with its fields (Owned: size; External: path count, counted UTF-8 paths, size),
// the outboard index. Partial: 1, an option byte, the size when present. Fails only for a path that is not UTF-8.
base::codec::Result<void> encode(base::codec::Writer& w, const StoredEntryState& state);
// Bytes after the encoded value are ignored.
base::codec::Result<StoredEntryState> decode_entry_state(std::span<const uint8_t> bytes);

// The outboard size of a blob of `size` bytes with 16 KiB chunk groups: 64 bytes per group beyond the first.
uint64_t raw_outboard_size(uint64_t size);

}  // namespace pemu::blobs::store::fs
