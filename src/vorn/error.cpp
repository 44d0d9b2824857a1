// The engine's error types: messages, debug forms and conversions.
#include "vorn/error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace vorn {

namespace {

// Only the double quote and the backslash get a backslash in front, so a"b comes out as "a\"b".
// Other bytes, newlines and multi-byte characters included, pass through unchanged.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A byte count in the largest of GiB, MiB and KiB that shows it exactly with at most two decimals ("3GiB",
// "3.75GiB", "512MiB"); plain bytes otherwise.
std::string size_text(uint64_t bytes) {
  // The units run from largest to smallest and the first exact fit is returned, so 512 MiB is
  // never shown as 524288KiB. A unit larger than the value is skipped, which keeps results such as
  // 0.5GiB from appearing.
  for (const auto& [unit, name] : {std::pair{uint64_t{1} << 30, "GiB"}, std::pair{uint64_t{1} << 20, "MiB"},
                                   std::pair{uint64_t{1} << 10, "KiB"}}) {
    if (bytes < unit) continue;
    // The product needs more than 64 bits: bytes * 100 would wrap in a uint64_t from about 1.8e17
    // bytes on, and the divisibility test below would then judge a wrong number.
    const unsigned __int128 hundredths = static_cast<unsigned __int128>(bytes) * 100;
    // A remainder means two decimals cannot show the size exactly in this unit, so a smaller one
    // is tried. For 1049600 bytes (1 MiB + 1 KiB) the MiB test leaves 102400, and the KiB round
    // then gives "1025KiB".
    if (hundredths % unit != 0) continue;
    const uint64_t whole = bytes / unit;
    // For 3.75 GiB the quotient is 375, so whole is 3 and frac is 75. As each unit is a power of
    // two and 100 is 4 * 25, an exact quotient is a multiple of 25, which leaves 0, 25, 50 and 75
    // as the possible fractions.
    const uint64_t frac = static_cast<uint64_t>(hundredths / unit) % 100;
    if (frac == 0) return fmt::format("{}{}", whole, name);
    // Drops the trailing zero, so a fraction of 50 prints as "1.5GiB" and not "1.50GiB".
    if (frac % 10 == 0) return fmt::format("{}.{}{}", whole, frac / 10, name);
    return fmt::format("{}.{:02}{}", whole, frac, name);
  }
  // Reached by sizes under 1024, zero included, and by sizes no unit shows exactly: 1 GiB plus one
  // byte gives "1073741825 bytes".
  return fmt::format("{} bytes", bytes);
}

// The classification appears as its numeric value, not as a name; the doubled braces are fmt's
// escape for literal ones.
std::string type_name_debug(const TypeName& t) {
  return fmt::format("TypeName {{ classification: {}, name: {} }}", static_cast<int>(t.classification), quote(t.name));
}

}  // namespace

// --- IoError ------------------------------------------------------------------------------------------------

std::string_view describe(IoErrorKind kind) {
  // There is no default label; a value outside the listed cases reaches the return after the
  // switch, so the function always yields some text. The other describe functions here are built
  // the same way.
  switch (kind) {
    case IoErrorKind::Other: return "other error";
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::WouldBlock: return "operation would block";
  }
  return "other error";
}

// Codes that are not listed stay Other, but the code itself is stored and text is left empty, so
// message() still reports the system's own wording for them.
IoError IoError::from_errno(int code) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (code) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    // This kind carries further meaning for locks: from_lock_io and from_lock_error turn it into
    // their own Unsupported errors instead of an I/O failure.
    case EOPNOTSUPP: kind = IoErrorKind::Unsupported; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    default: break;
  }
  return IoError{kind, code, {}};
}

// The first source that has something wins: the explicit text, then the system's wording for
// os_code, then the general description of the kind. An os_code of 0 means there is no system
// error behind it.
std::string IoError::message() const {
  if (!text.empty()) return text;
  if (os_code != 0) {
    char buf[256];
    // This uses the GNU form of strerror_r, which returns the string to use and may leave buf
    // untouched, so s must be printed and not buf. Code 2 gives "No such file or directory (os
    // error 2)" on Linux.
    const char* s = strerror_r(os_code, buf, sizeof buf);
    return fmt::format("{} (os error {})", s, os_code);
  }
  return std::string(describe(kind));
}

// Tests os_code before anything else, the reverse of message(): an error with both a code and a
// text takes the Os form, with that text as its message.
std::string IoError::debug() const {
  if (os_code != 0) return fmt::format("Os {{ code: {}, message: {} }}", os_code, quote(message()));
  return fmt::format("Custom {{ kind: {}, error: {} }}", quote(describe(kind)), quote(message()));
}

std::string SourceLocation::to_string() const { return fmt::format("{}:{}:{}", file, line, column); }

SourceLocation SourceLocation::current(std::source_location at) {
  return SourceLocation{at.file_name(), at.line(), at.column()};
}

// --- BackendError -------------------------------------------------------------------------------------------

std::string_view describe(BackendErrorKind kind) {
  switch (kind) {
    case BackendErrorKind::Io: return "I/O error";
    case BackendErrorKind::Other: return "storage backend error";
    case BackendErrorKind::Unsupported: return "the storage backend does not support this operation";
  }
  return "storage backend error";
}

// The message is built before e is moved into io_; the other factories that keep their argument
// follow the same order, since a moved-from value could no longer supply its text.
BackendError BackendError::io(IoError e) {
  BackendError out(Io, e.message());
  out.io_ = std::move(e);
  return out;
}

BackendError BackendError::other(base::AnyError e) {
  BackendError out(Other, e.to_string());
  out.other_ = std::move(e);
  return out;
}

// For failures of lock calls. An Unsupported kind becomes the bare Unsupported error and loses its
// code and text, so callers can tell a backend without locking from one whose lock call failed;
// other kinds go through io() whole.
BackendError BackendError::from_lock_io(IoError e) {
  if (e.kind == IoErrorKind::Unsupported) return BackendError(Unsupported);
  return io(std::move(e));
}

// Dereferences the payload that belongs to the kind, so it relies on Io and Other errors having
// been made by io() and other(), which fill it in.
IoError BackendError::into_io_error() const {
  switch (kind()) {
    case Io: return *io_;
    case Other:
      // A wrapped IoError is handed back intact, keeping its kind and os_code; another wrapped
      // type survives only as its text under the kind Other.
      if (const IoError* inner = other_->as<IoError>()) return *inner;
      return IoError::make(IoErrorKind::Other, other_->to_string());
    case Unsupported: break;
  }
  return IoError::make(IoErrorKind::Unsupported, "the storage backend does not support this operation");
}

// --- StorageError -------------------------------------------------------------------------------------------

std::string_view describe(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::Corrupted: return "DB corrupted";
    case StorageErrorKind::ValueTooLarge: return "The value being inserted exceeds the maximum";
    case StorageErrorKind::Io: return "I/O error";
    case StorageErrorKind::Backend: return "Storage backend error";
    case StorageErrorKind::Unsupported: return "The storage backend does not support this operation";
    case StorageErrorKind::PreviousIo: return "Previous I/O error occurred. Please close and re-open the database.";
    case StorageErrorKind::DatabaseClosed: return "Database has been closed";
    case StorageErrorKind::LockPoisoned: return "Poisoned internal lock";
    case StorageErrorKind::TransactionCompleted: return "The transaction has already been committed or aborted";
  }
  return "DB corrupted";
}

// The text is stored twice: with the prefix in the message, and bare in detail_, so that debug()
// prints it without repeating "DB corrupted".
StorageError StorageError::corrupted(std::string text) {
  StorageError out(Corrupted, "DB corrupted: " + text);
  out.detail_ = std::move(text);
  return out;
}

// The length is given in plain bytes and the limit through size_text: a 4 GiB value against a 3
// GiB limit reads "The value (length=4294967296) being inserted exceeds the maximum of 3GiB".
StorageError StorageError::value_too_large(uint64_t size, uint64_t limit) {
  StorageError out(ValueTooLarge,
                   fmt::format("The value (length={}) being inserted exceeds the maximum of {}", size, size_text(limit)));
  out.size_ = size;
  out.limit_ = limit;
  return out;
}

StorageError StorageError::io(IoError e) {
  StorageError out(Io, "I/O error: " + e.message());
  out.io_ = std::move(e);
  return out;
}

StorageError StorageError::backend(base::AnyError e) {
  StorageError out(Backend, "Storage backend error: " + e.to_string());
  out.backend_ = std::move(e);
  return out;
}

StorageError StorageError::lock_poisoned(SourceLocation at) {
  StorageError out(LockPoisoned, "Poisoned internal lock: " + at.to_string());
  out.location_ = std::move(at);
  return out;
}

// Sorts a backend's lock failure into Unsupported, Io or Backend. For the listed kinds the switch
// either returns or leaves io_err set, which the lines after it depend on.
StorageError StorageError::from_lock_error(const BackendError& e) {
  const IoError* io_err = nullptr;
  switch (e.kind()) {
    case BackendError::Io: io_err = e.io_error(); break;
    case BackendError::Other:
      io_err = e.other_error()->as<IoError>();
      // Without an IoError inside there is no kind to examine, so the wrapped error is kept whole
      // as a Backend error.
      if (!io_err) return backend(*e.other_error());
      break;
    case BackendError::Unsupported: return StorageError(Unsupported);
  }
  // Catches an Unsupported IoError whichever way it arrived, as Io or wrapped in Other, so a
  // backend that did not go through from_lock_io gets the same result.
  if (io_err->kind == IoErrorKind::Unsupported) return StorageError(Unsupported);
  return io(*io_err);
}

// Each case reads only the payload its factory filled in. A StorageError of kind Io, Backend or
// LockPoisoned without that payload would be dereferenced empty here.
std::string StorageError::debug() const {
  switch (kind()) {
    case Corrupted: return "Corrupted(" + quote(detail_) + ")";
    // Only the size is printed; the limit appears in the message alone.
    case ValueTooLarge: return fmt::format("ValueTooLarge({})", size_);
    case Io: return "Io(" + io_->debug() + ")";
    case Backend: return "Backend(" + quote(backend_->to_string()) + ")";
    case Unsupported: return "Unsupported";
    case PreviousIo: return "PreviousIo";
    case DatabaseClosed: return "DatabaseClosed";
    case LockPoisoned: return "LockPoisoned(" + location_->to_string() + ")";
    case TransactionCompleted: return "TransactionCompleted";
  }
  return "Corrupted";
}

// --- DatabaseError ------------------------------------------------------------------------------------------

std::string_view describe(DatabaseErrorKind kind) {
  switch (kind) {
    case DatabaseErrorKind::DatabaseAlreadyOpen: return "Database already open. Cannot acquire lock.";
    case DatabaseErrorKind::LockProtocolMismatch:
      return "Database already open by a process whose version of vorn implements a different multi-process "
             "locking protocol.";
    case DatabaseErrorKind::RepairAborted: return "Database repair aborted.";
    case DatabaseErrorKind::UpgradeRequired: return "Manual upgrade required.";
    case DatabaseErrorKind::TransactionInProgress:
      return "A transaction is still in progress. Operation cannot be performed.";
    case DatabaseErrorKind::Storage: return "Storage error";
  }
  return "Storage error";
}

// The base class is initialised before storage_, so the message is copied out of e before e is
// moved. The cause sits behind a shared pointer to const, so copies of this error share one
// StorageError. The other constructors from StorageError work alike.
DatabaseError::DatabaseError(StorageError e)
    : Error(Storage, std::string(e.message())), storage_(std::make_shared<const StorageError>(std::move(e))) {}

// fmt prints a uint8_t as a number, not as a character, so version 2 reads "file is version 2".
// The version is also kept for debug().
DatabaseError DatabaseError::upgrade_required(uint8_t file_version) {
  DatabaseError out(UpgradeRequired,
                    fmt::format("Manual upgrade required. Expected file format version {}, but file is version {}",
                                FILE_FORMAT_VERSION, file_version));
  out.version_ = file_version;
  return out;
}

// An error without a storage cause is reported as corruption with its message as the detail, so an
// upgrade error reads "DB corrupted: Manual upgrade required. ...". Unlike
// TransactionError::into_storage_error, it has a result for each kind.
StorageError DatabaseError::into_storage_error_or_corrupted() const {
  if (storage_) return *storage_;
  return StorageError::corrupted(std::string(message()));
}

std::string DatabaseError::debug() const {
  switch (kind()) {
    case DatabaseAlreadyOpen: return "DatabaseAlreadyOpen";
    case LockProtocolMismatch: return "LockProtocolMismatch";
    case RepairAborted: return "RepairAborted";
    case UpgradeRequired: return fmt::format("UpgradeRequired({})", version_);
    case TransactionInProgress: return "TransactionInProgress";
    case Storage: return "Storage(" + storage_->debug() + ")";
  }
  return "Storage";
}

// --- TransactionError ---------------------------------------------------------------------------------------

std::string_view describe(TransactionErrorKind kind) {
  switch (kind) {
    case TransactionErrorKind::Storage: return "Storage error";
    case TransactionErrorKind::ReadTransactionStillInUse: return "Transaction still in use";
    case TransactionErrorKind::WouldBlock: return "Another write transaction is in progress";
  }
  return "Storage error";
}

TransactionError::TransactionError(StorageError e)
    : Error(Storage, std::string(e.message())), storage_(std::make_shared<const StorageError>(std::move(e))) {}

// The error becomes an owner of the transaction, which therefore lives at least as long as this
// error holds it.
TransactionError TransactionError::still_in_use(std::shared_ptr<ReadTransaction> txn) {
  TransactionError out(ReadTransactionStillInUse);
  out.txn_ = std::move(txn);
  return out;
}

// Precondition: the error was built from a StorageError. Calling this on WouldBlock or
// ReadTransactionStillInUse ends the process, so check kind() first where those can occur.
StorageError TransactionError::into_storage_error() const {
  if (!storage_) std::abort();  // only storage failures can occur where this is used
  return *storage_;
}

std::string TransactionError::debug() const {
  switch (kind()) {
    case Storage: return "Storage(" + storage_->debug() + ")";
    case ReadTransactionStillInUse: return "ReadTransactionStillInUse(ReadTransaction)";
    case WouldBlock: return "WouldBlock";
  }
  return "Storage";
}

// --- CommitError --------------------------------------------------------------------------------------------

std::string_view describe(CommitErrorKind kind) {
  switch (kind) {
    case CommitErrorKind::Storage: return "Storage error";
    case CommitErrorKind::TransactionPoisoned:
      return "Transaction was poisoned by a panic, a failed operation, or a leaked table";
  }
  return "Storage error";
}

CommitError::CommitError(StorageError e)
    : Error(Storage, std::string(e.message())), storage_(std::make_shared<const StorageError>(std::move(e))) {}

// As with TransactionError, a TransactionPoisoned error has no storage cause and ends the process
// here; callers must rule it out beforehand.
StorageError CommitError::into_storage_error() const {
  if (!storage_) std::abort();  // only storage failures can occur where this is used
  return *storage_;
}

std::string CommitError::debug() const {
  if (kind() == Storage) return "Storage(" + storage_->debug() + ")";
  return "TransactionPoisoned";
}

// --- TableError ---------------------------------------------------------------------------------------------

std::string_view describe(TableErrorKind kind) {
  switch (kind) {
    case TableErrorKind::TableTypeMismatch: return "Table type mismatch";
    case TableErrorKind::TableIsMultimap: return "Table is a multimap table";
    case TableErrorKind::TableIsNotMultimap: return "Table is not a multimap table";
    case TableErrorKind::TypeDefinitionChanged: return "Type definition changed";
    case TableErrorKind::TableDoesNotExist: return "Table does not exist";
    case TableErrorKind::TableExists: return "Table already exists";
    case TableErrorKind::TableAlreadyOpen: return "Table already opened";
    case TableErrorKind::InvalidTableName: return "Invalid table name";
    case TableErrorKind::Storage: return "Storage error";
  }
  return "Storage error";
}

TableError::TableError(StorageError e)
    : Error(Storage, std::string(e.message())), storage_(std::make_shared<const StorageError>(std::move(e))) {}

// The last two parameters are unnamed and unused: the message and the fields describe the types
// stored in the file, not the ones the caller asked for.
TableError TableError::type_mismatch(std::string_view table, const TypeName& stored_key,
                                     const TypeName& stored_value, const TypeName&, const TypeName&) {
  TableError out(TableTypeMismatch,
                 fmt::format("{} has key type {} and value type {}", table, stored_key.name, stored_value.name));
  out.table_ = table;
  out.key_ = stored_key;
  out.value_ = stored_value;
  return out;
}

TableError TableError::is_multimap(std::string_view table) {
  TableError out(TableIsMultimap, fmt::format("{} is a multimap table", table));
  out.table_ = table;
  return out;
}

TableError TableError::is_not_multimap(std::string_view table) {
  TableError out(TableIsNotMultimap, fmt::format("{} is not a multimap table", table));
  out.table_ = table;
  return out;
}

// An absent width means "None" in the message, and a width of 8 reads "Some(8)".
TableError TableError::definition_changed(TypeName name, uint64_t alignment, std::optional<uint64_t> width) {
  std::string w = width ? fmt::format("Some({})", *width) : std::string("None");
  TableError out(TypeDefinitionChanged,
                 fmt::format("Current definition of {} does not match stored definition (width={}, alignment={})",
                             name.name, w, alignment));
  // key_ serves here as the place for the changed type's name, not a table's key type; debug()
  // prints it as name. The move comes after the message, which still reads name.name.
  out.key_ = std::move(name);
  out.alignment_ = alignment;
  out.width_ = width;
  return out;
}

TableError TableError::does_not_exist(std::string_view table) {
  TableError out(TableDoesNotExist, fmt::format("Table '{}' does not exist", table));
  out.table_ = table;
  return out;
}

TableError TableError::exists(std::string_view table) {
  TableError out(TableExists, fmt::format("Table '{}' already exists", table));
  out.table_ = table;
  return out;
}

// The location is that of the earlier open, as the message says; it is put into the text before
// being moved into location_ for debug().
TableError TableError::already_open(std::string_view table, SourceLocation at) {
  TableError out(TableAlreadyOpen, fmt::format("Table '{}' already opened at: {}", table, at.to_string()));
  out.table_ = table;
  out.location_ = std::move(at);
  return out;
}

// Makes the name printable as plain ASCII: the bytes 61 ff appear as a\xff. Well-formed multi-byte
// characters are escaped byte by byte too.
TableError TableError::invalid_name(std::string_view table) {
  std::string shown;
  for (char c : table) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast gives 0 to 255 for the
    // range tests and the two hex digits.
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped as \x5c although it is printable, so a name containing the literal
    // characters \xff cannot be mistaken for one containing that byte.
    if (b >= 0x20 && b < 0x7F && c != '\\') shown += c;
    else shown += fmt::format("\\x{:02x}", b);
  }
  TableError out(InvalidTableName, fmt::format("Table name '{}' is not valid UTF-8", shown));
  // The raw bytes are kept here, so debug(), which only quotes them, can print output that is not
  // valid UTF-8, unlike the message.
  out.table_ = table;
  return out;
}

// The context is used only when there is no storage cause: context "open" with a missing table t
// gives "DB corrupted: open: Table 't' does not exist". A stored cause is returned as it is,
// without the context.
StorageError TableError::into_storage_error_or_corrupted(std::string_view context) const {
  if (storage_) return *storage_;
  return StorageError::corrupted(fmt::format("{}: {}", context, message()));
}

// Which fields hold meaning depends on the kind: key_ is the stored key type for a mismatch but
// the changed type for TypeDefinitionChanged. A new kind needs its factory and its case here to
// agree on this.
std::string TableError::debug() const {
  switch (kind()) {
    case TableTypeMismatch:
      return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", quote(table_),
                         type_name_debug(key_), type_name_debug(value_));
    case TableIsMultimap: return "TableIsMultimap(" + quote(table_) + ")";
    case TableIsNotMultimap: return "TableIsNotMultimap(" + quote(table_) + ")";
    case TypeDefinitionChanged:
      return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}", type_name_debug(key_),
                         alignment_, width_ ? fmt::format("Some({})", *width_) : std::string("None"));
    case TableDoesNotExist: return "TableDoesNotExist(" + quote(table_) + ")";
    case TableExists: return "TableExists(" + quote(table_) + ")";
    case TableAlreadyOpen: return "TableAlreadyOpen(" + quote(table_) + ", " + location_.to_string() + ")";
    case InvalidTableName: return "InvalidTableName(" + quote(table_) + ")";
    case Storage: return "Storage(" + storage_->debug() + ")";
  }
  return "Storage";
}

}  // namespace vorn
