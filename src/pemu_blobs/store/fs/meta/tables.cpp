// Opening the metadata tables.
#include "pemu_blobs/store/fs/meta/tables.hpp"

namespace pemu::blobs::store::fs::meta {

// Opens the four metadata tables for the two kinds of transaction, with the same key and value
// types and the same names in both. Each step returns the first error, and the tables already held
// in locals are then closed by their destructors. The writable set only borrows its transactions,
// while the read-only set takes ownership of its one.
std::expected<Tables, vorn::TableError> Tables::create(vorn::WriteTransaction& txn, FileTransaction& ftx) {
  auto blobs = vorn::open_table<HashKey, EntryStateValue>(txn, kBlobsTable);
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  auto tags = vorn::open_table<TagKey, HashAndFormatValue>(txn, kTagsTable);
  if (!tags) return std::unexpected(std::move(tags.error()));
  auto data = vorn::open_table<HashKey, vorn::ByteString>(txn, kInlineDataTable);
  if (!data) return std::unexpected(std::move(data.error()));
  auto outboard = vorn::open_table<HashKey, vorn::ByteString>(txn, kInlineOutboardTable);
  if (!outboard) return std::unexpected(std::move(outboard.error()));
  return Tables{std::move(*blobs), std::move(*tags), std::move(*data), std::move(*outboard), &ftx};
}

// On an early return the local tables are destroyed before the `txn` parameter, so here too no
// table outlives its transaction.
std::expected<std::unique_ptr<ReadOnlyTables>, vorn::TableError> ReadOnlyTables::create(
    std::unique_ptr<vorn::ReadTransaction> txn) {
  auto blobs = vorn::open_table<HashKey, EntryStateValue>(*txn, kBlobsTable);
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  auto tags = vorn::open_table<TagKey, HashAndFormatValue>(*txn, kTagsTable);
  if (!tags) return std::unexpected(std::move(tags.error()));
  auto data = vorn::open_table<HashKey, vorn::ByteString>(*txn, kInlineDataTable);
  if (!data) return std::unexpected(std::move(data.error()));
  auto outboard = vorn::open_table<HashKey, vorn::ByteString>(*txn, kInlineOutboardTable);
  if (!outboard) return std::unexpected(std::move(outboard.error()));
  // Moving the unique_ptr hands over ownership but leaves the transaction object at its address,
  // so tables opened through `*txn` stay valid.
  return std::unique_ptr<ReadOnlyTables>(new ReadOnlyTables{std::move(txn), std::move(*blobs), std::move(*tags),
                                                           std::move(*data), std::move(*outboard)});
}

}  // namespace pemu::blobs::store::fs::meta
