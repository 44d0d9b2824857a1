// The engine's error messages and conversions.
#include "vorn/error.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Checks exact texts, so rewording any message in the engine means changing its row here. The rows
// that wrap a StorageError in a database, transaction, commit or table error expect the storage
// text alone: the wrapper adds no prefix of its own.
TEST(EngineErrors, FixedMessages) {
  // Both strings are owned. The errors in the table are temporaries that die once the array is
  // initialised, so each text has to be copied out of its error.
  struct Case {
    std::string got;
    std::string want;
  };
  // The size 3221225473 is 3 * 2^30 + 1, one byte over DEFAULT_VALUE_LIMIT, and the limit prints
  // as 3GiB. The type_mismatch row passes empty names as the requested pair, so u64 and &str can
  // only come from the stored pair. The two definition_changed rows differ only in the width,
  // which prints as None when absent and as Some(8) when it is 8.
  const Case cases[] = {
      {std::string(StorageError::corrupted("bad page").message()), "DB corrupted: bad page"},
      {std::string(StorageError::value_too_large(3221225473ull).message()),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {std::string(StorageError::io(IoError::make(IoErrorKind::Other, "disk on fire")).message()),
       "I/O error: disk on fire"},
      {std::string(StorageError::backend(base::AnyError("odd")).message()), "Storage backend error: odd"},
      {std::string(StorageError(StorageError::Unsupported).message()),
       "The storage backend does not support this operation"},
      {std::string(StorageError(StorageError::PreviousIo).message()),
       "Previous I/O error occurred. Please close and re-open the database."},
      {std::string(StorageError(StorageError::DatabaseClosed).message()), "Database has been closed"},
      {std::string(StorageError::lock_poisoned(SourceLocation{"src/x.cpp", 10, 4}).message()),
       "Poisoned internal lock: src/x.cpp:10:4"},
      {std::string(DatabaseError(DatabaseError::DatabaseAlreadyOpen).message()),
       "Database already open. Cannot acquire lock."},
      {std::string(DatabaseError(DatabaseError::LockProtocolMismatch).message()),
       "Database already open by a process whose version of vorn implements a different multi-process locking "
       "protocol."},
      {std::string(DatabaseError(DatabaseError::RepairAborted).message()), "Database repair aborted."},
      {std::string(DatabaseError::upgrade_required(2).message()),
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {std::string(DatabaseError(DatabaseError::TransactionInProgress).message()),
       "A transaction is still in progress. Operation cannot be performed."},
      {std::string(DatabaseError(StorageError(StorageError::PreviousIo)).message()),
       "Previous I/O error occurred. Please close and re-open the database."},
      {std::string(TransactionError(StorageError(StorageError::DatabaseClosed)).message()), "Database has been closed"},
      {std::string(TransactionError::still_in_use(nullptr).message()), "Transaction still in use"},
      {std::string(TransactionError(TransactionError::WouldBlock).message()), "Another write transaction is in progress"},
      {std::string(CommitError(CommitError::TransactionPoisoned).message()),
       "Transaction was poisoned by a panic, a failed operation, or a leaked table"},
      {std::string(CommitError(StorageError::corrupted("x")).message()), "DB corrupted: x"},
      {std::string(TableError::type_mismatch("t", {TypeClassification::Internal, "u64", {}},
                                             {TypeClassification::Internal, "&str", {}}, {}, {})
                       .message()),
       "t has key type u64 and value type &str"},
      {std::string(TableError::is_multimap("t").message()), "t is a multimap table"},
      {std::string(TableError::is_not_multimap("t").message()), "t is not a multimap table"},
      {std::string(TableError::definition_changed({TypeClassification::UserDefined, "Foo", {}}, 1, std::nullopt).message()),
       "Current definition of Foo does not match stored definition (width=None, alignment=1)"},
      {std::string(TableError::definition_changed({TypeClassification::UserDefined, "Foo", {}}, 1, 8).message()),
       "Current definition of Foo does not match stored definition (width=Some(8), alignment=1)"},
      {std::string(TableError::does_not_exist("meta").message()), "Table 'meta' does not exist"},
      {std::string(TableError::exists("meta").message()), "Table 'meta' already exists"},
      {std::string(TableError::already_open("meta", SourceLocation{"a.cpp", 3, 9}).message()),
       "Table 'meta' already opened at: a.cpp:3:9"},
      {std::string(TableError(StorageError(StorageError::PreviousIo)).message()),
       "Previous I/O error occurred. Please close and re-open the database."},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the printed
  // strings show which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The debug form is the kind's name, followed by the payload in parentheses when the kind carries
// one.
TEST(EngineErrors, DebugForms) {
  EXPECT_EQ(DatabaseError::upgrade_required(2).debug(), "UpgradeRequired(2)");
  EXPECT_EQ(StorageError(StorageError::PreviousIo).debug(), "PreviousIo");
  // Wrapping nests the forms, outer kind first. The factory only records the size, so 5 is
  // accepted although it is far below the limit, and the limit does not appear in the output.
  EXPECT_EQ(DatabaseError(StorageError::value_too_large(5)).debug(), "Storage(ValueTooLarge(5))");
  // A text payload is quoted, unlike the numbers above.
  EXPECT_EQ(TableError::does_not_exist("m").debug(), "TableDoesNotExist(\"m\")");
}

// Covers both paths of the conversion: a table-specific kind is flattened into Corrupted text,
// while a wrapped storage error comes back out with its own kind.
TEST(EngineErrors, TableErrorIntoStorageError) {
  StorageError s = TableError::exists("meta").into_storage_error_or_corrupted("Unexpected TableError");
  EXPECT_EQ(s.kind(), StorageError::Corrupted);
  EXPECT_EQ(s.corrupted_text(), "Unexpected TableError: Table 'meta' already exists");
  // The "DB corrupted: " prefix belongs to message() only; corrupted_text() holds just the context
  // and the table error's message.
  EXPECT_EQ(s.message(), "DB corrupted: Unexpected TableError: Table 'meta' already exists");
  StorageError inner = TableError(StorageError(StorageError::DatabaseClosed)).into_storage_error_or_corrupted("x");
  EXPECT_EQ(inner.kind(), StorageError::DatabaseClosed);
}

// Unlike the table conversion, this one takes no context, so the Corrupted text is the database
// error's message and nothing more.
TEST(EngineErrors, DatabaseErrorIntoStorageError) {
  StorageError s = DatabaseError(DatabaseError::RepairAborted).into_storage_error_or_corrupted();
  EXPECT_EQ(s.kind(), StorageError::Corrupted);
  EXPECT_EQ(s.corrupted_text(), "Database repair aborted.");
  EXPECT_EQ(DatabaseError(StorageError(StorageError::PreviousIo)).into_storage_error_or_corrupted().kind(),
            StorageError::PreviousIo);
  EXPECT_EQ(StorageError::unreachable("Truncated free page list").corrupted_text(), "Truncated free page list");
}

// Lock failures can arrive as a plain I/O error, as one hidden inside a type-erased object, or as
// a bare kind; the resulting storage kind must not depend on the route.
TEST(EngineErrors, LockErrorConversions) {
  const IoError unsupported = IoError::make(IoErrorKind::Unsupported, "no ofd");
  // Built from an errno, so the code can be followed through the conversions; its kind must be
  // something other than Unsupported for the rows below to hold.
  const IoError other = IoError::from_errno(5);
  struct Case {
    BackendError in;
    StorageErrorKind want;
  };
  // Unsupported is reached by three routes. An Other error is unwrapped first, so an IoError
  // inside it is classified like a direct one, and only an object that holds no IoError ends as
  // Backend.
  const Case cases[] = {
      {BackendError::io(unsupported), StorageErrorKind::Unsupported},
      {BackendError::io(other), StorageErrorKind::Io},
      {BackendError::other(base::AnyError(unsupported)), StorageErrorKind::Unsupported},
      {BackendError::other(base::AnyError(other)), StorageErrorKind::Io},
      {BackendError::other(base::AnyError("plain")), StorageErrorKind::Backend},
      {BackendError(BackendError::Unsupported), StorageErrorKind::Unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(StorageError::from_lock_error(c.in).kind(), c.want) << c.in.message();

  EXPECT_EQ(BackendError::from_lock_io(unsupported).kind(), BackendError::Unsupported);
  EXPECT_EQ(BackendError::from_lock_io(other).kind(), BackendError::Io);
  // The bare kind carries no IoError, so the result gets a fixed text.
  IoError back = BackendError(BackendError::Unsupported).into_io_error();
  EXPECT_EQ(back.kind, IoErrorKind::Unsupported);
  EXPECT_EQ(back.message(), "the storage backend does not support this operation");
  // The errno survives being wrapped in AnyError and unwrapped again.
  EXPECT_EQ(BackendError::other(base::AnyError(other)).into_io_error().os_code, 5);
  EXPECT_EQ(BackendError::other(base::AnyError("plain")).into_io_error().kind, IoErrorKind::Other);
}

// Follows one errno through two layers, from IoError to StorageError to DatabaseError, and reads
// it back through the accessors.
TEST(EngineErrors, StoragePayloadSurvivesWrapping) {
  DatabaseError d(StorageError::io(IoError::from_errno(28)));
  // The accessors return null for kinds without that payload, so these checks must stop the test
  // before the pointers are dereferenced.
  ASSERT_NE(d.storage(), nullptr);
  ASSERT_NE(d.storage()->io_error(), nullptr);
  EXPECT_EQ(d.storage()->io_error()->os_code, 28);
  // from_errno supplies no text of its own here, so the message is built from the system's
  // description of errno 28 and depends on the platform's wording.
  EXPECT_EQ(d.message(), "I/O error: No space left on device (os error 28)");
}

}  // namespace
}  // namespace vorn
