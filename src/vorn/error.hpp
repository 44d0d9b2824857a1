// The engine's six error types (storage, database, transaction, commit, table, backend) and their conversions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "vorn/type_name.hpp"

namespace vorn {

class ReadTransaction;

// The platform's kinds of I/O error that the engine tells apart.
enum class IoErrorKind : uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  Unsupported,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  WouldBlock,
};
std::string_view describe(IoErrorKind kind);

// An operating-system I/O error: a kind, the errno it came from (0 when none) and an optional text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;
  std::string text;

  static IoError from_errno(int code);
  static IoError make(IoErrorKind kind, std::string text) { return IoError{kind, 0, std::move(text)}; }

  // The text when there is one, else the system's description of the errno and "(os error N)".
  std::string message() const;
  const base::AnyError* cause() const { return nullptr; }
  std::string debug() const;
};

// Where an internal lock was taken: file, line and column.
struct SourceLocation {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;

  static SourceLocation current(std::source_location at = std::source_location::current());
  std::string to_string() const;  // "file:line:column"
};

// --- BackendError -------------------------------------------------------------------------------------------

enum class BackendErrorKind : uint8_t { Io, Other, Unsupported };
std::string_view describe(BackendErrorKind kind);

struct BackendError : base::Error<BackendErrorKind> {
  using Error::Error;
  using enum BackendErrorKind;

  static BackendError io(IoError e);
  static BackendError other(base::AnyError e);
  // An I/O error of a locking call: the unsupported kind becomes Unsupported, any other stays Io.
  static BackendError from_lock_io(IoError e);

  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const base::AnyError* other_error() const { return other_ ? &*other_ : nullptr; }
  // As an I/O error: Io gives its error; Other its unwrapped I/O error or an Other-kind error carrying the object's
  // text; Unsupported an unsupported-kind error "the storage backend does not support this operation".
  IoError into_io_error() const;

 private:
  std::optional<IoError> io_;
  std::optional<base::AnyError> other_;
};

// --- StorageError -------------------------------------------------------------------------------------------

enum class StorageErrorKind : uint8_t {
  Corrupted,
  ValueTooLarge,
  Io,
  Backend,
  Unsupported,
  PreviousIo,
  DatabaseClosed,
  LockPoisoned,
  // A call through a write transaction, or a table handle of it, after the transaction was committed or aborted.
  TransactionCompleted,
};
std::string_view describe(StorageErrorKind kind);

struct StorageError : base::Error<StorageErrorKind> {
  using Error::Error;
  using enum StorageErrorKind;

  static StorageError corrupted(std::string text);
  // A state that well-formed data never reaches.
  static StorageError unreachable(std::string_view text) { return corrupted(std::string(text)); }
  // "The value (length={size}) being inserted exceeds the maximum of {limit}", the limit in GiB, MiB or KiB.
  static StorageError value_too_large(uint64_t size, uint64_t limit = DEFAULT_VALUE_LIMIT);
  // The largest key or value a table accepts however large the file's regions: 3 GiB.
  static constexpr uint64_t DEFAULT_VALUE_LIMIT = 3ull << 30;
  static StorageError io(IoError e);
  static StorageError backend(base::AnyError e);
  static StorageError lock_poisoned(SourceLocation at = SourceLocation::current());
  static StorageError from_lock_error(const BackendError& e);

  // Payloads (empty or zero for the cases that do not carry them).
  const std::string& corrupted_text() const { return detail_; }
  uint64_t size() const { return size_; }
  uint64_t limit() const { return limit_; }
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const base::AnyError* backend_error() const { return backend_ ? &*backend_ : nullptr; }
  const SourceLocation* location() const { return location_ ? &*location_ : nullptr; }

  std::string debug() const;

 private:
  std::string detail_;
  uint64_t size_ = 0;
  uint64_t limit_ = 0;
  std::optional<IoError> io_;
  std::optional<base::AnyError> backend_;
  std::optional<SourceLocation> location_;
};

// --- DatabaseError ------------------------------------------------------------------------------------------

enum class DatabaseErrorKind : uint8_t {
  DatabaseAlreadyOpen,
  LockProtocolMismatch,
  RepairAborted,
  UpgradeRequired,
  TransactionInProgress,
  Storage,
};
std::string_view describe(DatabaseErrorKind kind);

// The file format version this engine writes and reads.
inline constexpr uint8_t FILE_FORMAT_VERSION = 3;

struct DatabaseError : base::Error<DatabaseErrorKind> {
  using Error::Error;
  using enum DatabaseErrorKind;

  DatabaseError(StorageError e);  // NOLINT: a storage error converts unchanged
  static DatabaseError upgrade_required(uint8_t file_version);

  const StorageError* storage() const { return storage_.get(); }
  uint8_t file_version() const { return version_; }
  // Storage gives its error; every other case a Corrupted error with this error's message.
  StorageError into_storage_error_or_corrupted() const;
  std::string debug() const;

 private:
  std::shared_ptr<const StorageError> storage_;
  uint8_t version_ = 0;
};

// --- TransactionError ---------------------------------------------------------------------------------------

enum class TransactionErrorKind : uint8_t { Storage, ReadTransactionStillInUse, WouldBlock };
std::string_view describe(TransactionErrorKind kind);

struct TransactionError : base::Error<TransactionErrorKind> {
  using Error::Error;
  using enum TransactionErrorKind;

  TransactionError(StorageError e);  // NOLINT
  static TransactionError still_in_use(std::shared_ptr<ReadTransaction> txn);

  const StorageError* storage() const { return storage_.get(); }
  const std::shared_ptr<ReadTransaction>& transaction() const { return txn_; }
  // Only Storage can occur where this is used; any other case is a programming error.
  StorageError into_storage_error() const;
  std::string debug() const;

 private:
  std::shared_ptr<const StorageError> storage_;
  std::shared_ptr<ReadTransaction> txn_;
};

// --- CommitError --------------------------------------------------------------------------------------------

enum class CommitErrorKind : uint8_t { Storage, TransactionPoisoned };
std::string_view describe(CommitErrorKind kind);

struct CommitError : base::Error<CommitErrorKind> {
  using Error::Error;
  using enum CommitErrorKind;

  CommitError(StorageError e);  // NOLINT

  const StorageError* storage() const { return storage_.get(); }
  StorageError into_storage_error() const;
  std::string debug() const;

 private:
  std::shared_ptr<const StorageError> storage_;
};

// --- TableError ---------------------------------------------------------------------------------------------

enum class TableErrorKind : uint8_t {
  TableTypeMismatch,
  TableIsMultimap,
  TableIsNotMultimap,
  TypeDefinitionChanged,
  TableDoesNotExist,
  TableExists,
  TableAlreadyOpen,
  InvalidTableName,
  Storage,
};
std::string_view describe(TableErrorKind kind);

struct TableError : base::Error<TableErrorKind> {
  using Error::Error;
  using enum TableErrorKind;

  TableError(StorageError e);  // NOLINT
  // The stored pair is kept, the requested pair discarded.
  static TableError type_mismatch(std::string_view table, const TypeName& stored_key, const TypeName& stored_value,
                                  const TypeName& requested_key, const TypeName& requested_value);
  static TableError is_multimap(std::string_view table);
  static TableError is_not_multimap(std::string_view table);
  static TableError definition_changed(TypeName name, uint64_t alignment, std::optional<uint64_t> width);
  static TableError does_not_exist(std::string_view table);
  static TableError exists(std::string_view table);
  static TableError already_open(std::string_view table, SourceLocation at);
  // A name that is not valid UTF-8: refused before anything is stored. The message shows the name with every
  // byte outside printable ASCII escaped.
  static TableError invalid_name(std::string_view table);

  const StorageError* storage() const { return storage_.get(); }
  const std::string& table() const { return table_; }
  const TypeName& key() const { return key_; }
  const TypeName& value() const { return value_; }
  const TypeName& type_name() const { return key_; }
  uint64_t alignment() const { return alignment_; }
  std::optional<uint64_t> width() const { return width_; }
  const SourceLocation& location() const { return location_; }

  // Storage gives its error; every other case Corrupted with the context, ": " and this error's message.
  StorageError into_storage_error_or_corrupted(std::string_view context) const;
  std::string debug() const;

 private:
  std::shared_ptr<const StorageError> storage_;
  std::string table_;
  TypeName key_;
  TypeName value_;
  uint64_t alignment_ = 0;
  std::optional<uint64_t> width_;
  SourceLocation location_;
};

}  // namespace vorn
