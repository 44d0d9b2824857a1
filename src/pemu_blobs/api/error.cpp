// The blob store client's errors: kinds and codes, conversions, texts and the serialised Error.
#include "pemu_blobs/api/error.hpp"

#include "base/text.hpp"

namespace pemu::blobs::api {

namespace {

// Maps I/O error kinds to texts and one-byte codes and back, folds hashing and channel errors into
// the store's IoError, and reads and writes the serialised Error. One table serves both
// directions: a row's index is the kind's code, and the same row gives its text. Error::encode and
// Error::decode go through kind_code and kind_from_code, so a kind without a row comes back as
// other. A RequestError keeps its source for display next to an Error for callers that want an I/O
// error.
struct KindInfo {
  IoKind kind;
  std::string_view text;
};

// In code order; codes 16 and 25 read as other and are absent here.
constexpr KindInfo kCoded[] = {
    {IoKind::AddrInUse, "address in use"},
    {IoKind::AddrNotAvailable, "address not available"},
    {IoKind::AlreadyExists, "entity already exists"},
    {IoKind::ArgumentListTooLong, "argument list too long"},
    {IoKind::BrokenPipe, "broken pipe"},
    {IoKind::ConnectionAborted, "connection aborted"},
    {IoKind::ConnectionRefused, "connection refused"},
    {IoKind::ConnectionReset, "connection reset"},
    {IoKind::CrossesDevices, "cross-device link or rename"},
    {IoKind::Deadlock, "deadlock"},
    {IoKind::DirectoryNotEmpty, "directory not empty"},
    {IoKind::ExecutableFileBusy, "executable file busy"},
    {IoKind::FileTooLarge, "file too large"},
    {IoKind::HostUnreachable, "host unreachable"},
    {IoKind::Interrupted, "operation interrupted"},
    {IoKind::InvalidData, "invalid data"},
    {IoKind::Other, "other error"},  // code 16
    {IoKind::InvalidInput, "invalid input parameter"},
    {IoKind::IsADirectory, "is a directory"},
    {IoKind::NetworkDown, "network down"},
    {IoKind::NetworkUnreachable, "network unreachable"},
    {IoKind::NotADirectory, "not a directory"},
    {IoKind::NotConnected, "not connected"},
    {IoKind::NotFound, "entity not found"},
    {IoKind::NotSeekable, "seek on unseekable file"},
    {IoKind::Other, "other error"},  // code 25
    {IoKind::OutOfMemory, "out of memory"},
    {IoKind::PermissionDenied, "permission denied"},
    {IoKind::QuotaExceeded, "quota exceeded"},
    {IoKind::ReadOnlyFilesystem, "read-only filesystem or storage medium"},
    {IoKind::ResourceBusy, "resource busy"},
    {IoKind::StaleNetworkFileHandle, "stale network file handle"},
    {IoKind::StorageFull, "no storage space"},
    {IoKind::TimedOut, "timed out"},
    {IoKind::TooManyLinks, "too many links"},
    {IoKind::UnexpectedEof, "unexpected end of file"},
    {IoKind::Unsupported, "unsupported"},
    {IoKind::WouldBlock, "operation would block"},
    {IoKind::WriteZero, "write zero"},
};
// The code written for Other and for kinds without a row. It must index an Other row of kCoded, or
// such errors would read back as an unrelated kind.
constexpr uint8_t kOtherCode = 25;

}  // namespace

std::string_view describe(IoKind kind) {
  for (const KindInfo& k : kCoded)
    if (k.kind == kind) return k.text;
  // Other is already answered by its row in the table, so the named cases are the four kinds that
  // have no code.
  switch (kind) {
    case IoKind::FilesystemLoop:
      return "filesystem loop or indirection limit";
    case IoKind::InvalidFilename:
      return "invalid filename";
    case IoKind::InProgress:
      return "in progress";
    case IoKind::Uncategorized:
      return "uncategorized error";
    default:
      return "other error";
  }
}

// The code is the index of the matching row, so NotFound gives 23. Inserting, removing or moving a
// row changes the serialised form.
uint8_t kind_code(IoKind kind) {
  // Other has two rows and the search would stop at the first, 16; testing it here keeps the
  // written code at 25.
  if (kind == IoKind::Other) return kOtherCode;
  for (size_t i = 0; i < std::size(kCoded); ++i)
    if (kCoded[i].kind == kind) return static_cast<uint8_t>(i);
  // A kind such as FilesystemLoop ends here: its kind is lost in writing, while encode still
  // writes its message.
  return kOtherCode;
}

// The bound makes every byte value readable: 38 is the last row and gives WriteZero, 39 is past it
// and gives Other.
IoKind kind_from_code(uint8_t code) { return code < std::size(kCoded) ? kCoded[code].kind : IoKind::Other; }

IoError from_hashweave(const hashweave::IoError& e) {
  // Stays Other for a kind that no case below names.
  IoKind kind = IoKind::Other;
  switch (e.kind()) {
    case hashweave::IoErrorKind::NotFound:
      kind = IoKind::NotFound;
      break;
    case hashweave::IoErrorKind::PermissionDenied:
      kind = IoKind::PermissionDenied;
      break;
    case hashweave::IoErrorKind::Interrupted:
      kind = IoKind::Interrupted;
      break;
    case hashweave::IoErrorKind::UnexpectedEof:
      kind = IoKind::UnexpectedEof;
      break;
    case hashweave::IoErrorKind::InvalidInput:
      kind = IoKind::InvalidInput;
      break;
    case hashweave::IoErrorKind::InvalidData:
      kind = IoKind::InvalidData;
      break;
    case hashweave::IoErrorKind::NotConnected:
      kind = IoKind::NotConnected;
      break;
    case hashweave::IoErrorKind::BrokenPipe:
      kind = IoKind::BrokenPipe;
      break;
    case hashweave::IoErrorKind::Other:
      kind = IoKind::Other;
      break;
  }
  // cause() is a pointer and may be null, so the cause is passed on just when there is one.
  if (e.cause()) return IoError(kind, std::string(e.message()), *e.cause());
  return IoError(kind, std::string(e.message()));
}

namespace {
// Shared by the from_channel overloads; each works out closed itself, because channel and actor
// errors have different kind enums.
template <class E>
IoError channel_io(const E& e, bool closed) {
  return IoError(closed ? IoKind::BrokenPipe : IoKind::Other, std::string(e.message()));
}
}  // namespace

IoError from_channel(const base::async::SendError& e) {
  return channel_io(e, e.kind() == base::async::ChannelErrorKind::Closed);
}
IoError from_channel(const base::async::RecvError& e) {
  return channel_io(e, e.kind() == base::async::ChannelErrorKind::Closed);
}
IoError from_channel(const base::async::ActorError& e) {
  // Busy is the one actor kind that becomes other; NoReply and Stopped both become broken pipe.
  return channel_io(e, e.kind() != base::async::ActorErrorKind::Busy);
}

// --- Error ----------------------------------------------------------------------------------------------------

void Error::encode(base::codec::Writer& w) const {
  w.variant(0);
  w.byte(kind_code(io_.kind()));
  // Only the I/O error's message is written. A cause it carries is not, so the decoded Error has
  // kind and text alone.
  w.str(io_.message());
}

base::codec::Result<Error> Error::decode(base::codec::Reader& r) {
  // One variant is known: index 0 passes, index 1 is already an error.
  auto v = r.variant(1);
  if (!v) return std::unexpected(v.error());
  auto code = r.byte();
  if (!code) return std::unexpected(code.error());
  auto text = r.bytes();
  if (!text) return std::unexpected(text.error());
  // The text is read as raw bytes, so its encoding is checked before a message is made of it.
  if (!base::is_valid_utf8(*text))
    return std::unexpected(base::codec::CodecError(base::codec::CodecError::BadVariant, "message is not UTF-8"));
  return Error(IoError(kind_from_code(*code), std::string(text->begin(), text->end())));
}

// --- RequestError ---------------------------------------------------------------------------------------------

RequestError RequestError::rpc(base::AnyError source, IoError as_io, std::source_location meta) {
  // The source serves message() and cause(), while as_io serves to_error(), which then needs no
  // knowledge of the channel's error type.
  return RequestError(RequestErrorKind::Rpc, std::move(source), Error(std::move(as_io)), meta);
}

RequestError RequestError::inner(Error source, std::source_location meta) {
  // Must come before the move in the next statement, or the cause would be made from a moved-from
  // Error.
  base::AnyError any(source);
  return RequestError(RequestErrorKind::Inner, std::move(any), std::move(source), meta);
}

std::string RequestError::message() const {
  if (kind_ == RequestErrorKind::Rpc) return "rpc error: " + source_.message();
  return "inner error: Error::Io";
}

// --- ExportWeaveError -----------------------------------------------------------------------------------------

std::string_view describe(ExportWeaveErrorKind kind) {
  // Without a default, a compiler can warn when a new kind has no text here.
  switch (kind) {
    case ExportWeaveErrorKind::Send:
      return "send error";
    case ExportWeaveErrorKind::MpscRecv:
      return "mpsc recv error";
    case ExportWeaveErrorKind::OneshotRecv:
      return "oneshot recv error";
    case ExportWeaveErrorKind::Request:
      return "request error";
    case ExportWeaveErrorKind::ExportWeaveIo:
      return "io error";
    case ExportWeaveErrorKind::ExportWeaveInner:
      return "encode error";
    case ExportWeaveErrorKind::ClientError:
      return "client error";
  }
  return "io error";
}

}  // namespace pemu::blobs::api
