// The four tables of "blobs.db", opened together in a write transaction (with the batch's file transaction) or
// in a read transaction (which the read-only set keeps alive).
#pragma once

#include <expected>
#include <memory>

#include "pemu_blobs/store/fs/delete_set.hpp"
#include "pemu_blobs/store/fs/meta/types.hpp"
#include "vorn/table.hpp"

namespace pemu::blobs::store::fs::meta {

inline constexpr const char* kBlobsTable = "blobs-0";
inline constexpr const char* kTagsTable = "tags-0";
inline constexpr const char* kInlineDataTable = "inline-data-0";
inline constexpr const char* kInlineOutboardTable = "inline-outboard-0";

// requires: the write transaction and the file transaction outlive the tables.
class Tables {
 public:
  // Opens, creating when missing, blobs, tags, inline_data and inline_outboard in this order; the first error
  // is returned and the tables opened before it are closed.
  static std::expected<Tables, vorn::TableError> create(vorn::WriteTransaction& txn, FileTransaction& ftx);

  vorn::Table<HashKey, EntryStateValue> blobs;
  vorn::Table<TagKey, HashAndFormatValue> tags;
  vorn::Table<HashKey, vorn::ByteString> inline_data;
  vorn::Table<HashKey, vorn::ByteString> inline_outboard;
  FileTransaction* ftx;
};

class ReadOnlyTables {
 public:
  // The same four tables, read-only; they keep `txn` open while they live.
  static std::expected<std::unique_ptr<ReadOnlyTables>, vorn::TableError> create(
      std::unique_ptr<vorn::ReadTransaction> txn);

  std::unique_ptr<vorn::ReadTransaction> txn;  // declared first: dropped after the tables
  vorn::ReadOnlyTable<HashKey, EntryStateValue> blobs;
  vorn::ReadOnlyTable<TagKey, HashAndFormatValue> tags;
  vorn::ReadOnlyTable<HashKey, vorn::ByteString> inline_data;
  vorn::ReadOnlyTable<HashKey, vorn::ByteString> inline_outboard;
};

}  // namespace pemu::blobs::store::fs::meta
