// The blob store client's errors: the store's I/O error with every kind its serialised form names, the
// store's Error, the error of one request and the error of an export of verified ranges.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "base/async/errors.hpp"
#include "base/codec.hpp"
#include "base/error.hpp"
#include "hashweave/io.hpp"
#include "hashweave/stream.hpp"

namespace pemu::blobs::api {

// The kinds of the store's I/O errors. The first 39 (codes 0 to 38, 16 and 25 aside) have a serialised code.
enum class IoKind : uint8_t {
  AddrInUse,
  AddrNotAvailable,
  AlreadyExists,
  ArgumentListTooLong,
  BrokenPipe,
  ConnectionAborted,
  ConnectionRefused,
  ConnectionReset,
  CrossesDevices,
  Deadlock,
  DirectoryNotEmpty,
  ExecutableFileBusy,
  FileTooLarge,
  HostUnreachable,
  Interrupted,
  InvalidData,
  InvalidInput,
  IsADirectory,
  NetworkDown,
  NetworkUnreachable,
  NotADirectory,
  NotConnected,
  NotFound,
  NotSeekable,
  OutOfMemory,
  PermissionDenied,
  QuotaExceeded,
  ReadOnlyFilesystem,
  ResourceBusy,
  StaleNetworkFileHandle,
  StorageFull,
  TimedOut,
  TooManyLinks,
  UnexpectedEof,
  Unsupported,
  WouldBlock,
  WriteZero,
  // Kinds without a code of their own: written as other.
  FilesystemLoop,
  InvalidFilename,
  InProgress,
  Uncategorized,
  Other,
};
std::string_view describe(IoKind kind);
// The serialised kind code, and the kind a code reads as (16, 25 and 39 to 255: other).
uint8_t kind_code(IoKind kind);
IoKind kind_from_code(uint8_t code);

struct IoError : base::Error<IoKind> {
  using Error::Error;
  using enum IoKind;
};

// Kind and text kept.
IoError from_hashweave(const hashweave::IoError& e);
// A channel whose other end is gone: broken pipe; anything else: other.
IoError from_channel(const base::async::SendError& e);
IoError from_channel(const base::async::RecvError& e);
IoError from_channel(const base::async::ActorError& e);

// The store's own error: always an I/O error. Shows as "Error::Io"; the I/O error is its cause.
class Error {
 public:
  explicit Error(IoError io) : io_(std::move(io)), cause_(io_) {}
  Error(const hashweave::IoError& e) : Error(from_hashweave(e)) {}  // NOLINT: a conversion
  static Error io(IoKind kind, std::string_view message) { return Error(IoError(kind, std::string(message))); }

  const IoError& io_error() const { return io_; }
  std::string_view message() const { return "Error::Io"; }
  const base::AnyError* cause() const { return &cause_; }
  std::string to_string() const { return base::join_chain(message(), cause()); }

  // Variant index 0, the kind code in one raw byte, the message as a counted UTF-8 string.
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<Error> decode(base::codec::Reader& r);

 private:
  IoError io_;
  base::AnyError cause_;
};

enum class RequestErrorKind { Rpc, Inner };

// The error of one client request: the channel failed (Rpc) or the store answered with an Error (Inner).
class RequestError {
 public:
  static RequestError rpc(base::AnyError source, IoError as_io,
                          std::source_location meta = std::source_location::current());
  static RequestError inner(Error source, std::source_location meta = std::source_location::current());
  // A failed request channel: Rpc, with the I/O error the channel layer makes of it.
  template <class ChannelError>
  requires requires(const ChannelError& e) { from_channel(e); }
  static RequestError channel(const ChannelError& e, std::source_location meta = std::source_location::current()) {
    return rpc(base::AnyError(e), from_channel(e), meta);
  }
  RequestError(IoError e, std::source_location meta = std::source_location::current())  // NOLINT
      : RequestError(inner(Error(std::move(e)), meta)) {}

  RequestErrorKind kind() const { return kind_; }
  // "rpc error: <source>" or "inner error: Error::Io".
  std::string message() const;
  const base::AnyError* cause() const { return &source_; }
  const std::source_location& meta() const { return meta_; }
  // Inner: its Error unchanged; Rpc: the I/O error the channel layer makes of its source.
  Error to_error() const { return inner_; }

 private:
  RequestError(RequestErrorKind k, base::AnyError source, Error inner, std::source_location meta)
      : kind_(k), source_(std::move(source)), inner_(std::move(inner)), meta_(meta) {}
  RequestErrorKind kind_;
  base::AnyError source_;
  Error inner_;
  std::source_location meta_;
};

enum class ExportWeaveErrorKind { Send, MpscRecv, OneshotRecv, Request, ExportWeaveIo, ExportWeaveInner, ClientError };
std::string_view describe(ExportWeaveErrorKind kind);

// The error of an export of verified ranges. Its message never includes its source.
class ExportWeaveError {
 public:
  ExportWeaveError(ExportWeaveErrorKind kind, base::AnyError source,
                   std::source_location meta = std::source_location::current())
      : kind_(kind), source_(std::move(source)), meta_(meta) {}
  ExportWeaveError(const hashweave::EncodeError& e,
                   std::source_location meta = std::source_location::current())  // NOLINT
      : ExportWeaveError(ExportWeaveErrorKind::ExportWeaveInner, base::AnyError(e), meta) {}
  ExportWeaveError(IoError e, std::source_location meta = std::source_location::current())  // NOLINT
      : ExportWeaveError(ExportWeaveErrorKind::ExportWeaveIo, base::AnyError(std::move(e)), meta) {}

  // The channel layer's failures by kind: a send, a streaming receive, a one-shot receive (no reply), and a
  // request that could not be opened (the store has stopped or is busy).
  static ExportWeaveError channel(const base::async::SendError& e,
                                  std::source_location meta = std::source_location::current()) {
    return ExportWeaveError(ExportWeaveErrorKind::Send, base::AnyError(e), meta);
  }
  static ExportWeaveError channel(const base::async::RecvError& e,
                                  std::source_location meta = std::source_location::current()) {
    return ExportWeaveError(ExportWeaveErrorKind::MpscRecv, base::AnyError(e), meta);
  }
  static ExportWeaveError channel(const base::async::ActorError& e,
                                  std::source_location meta = std::source_location::current()) {
    const bool no_reply = e.kind() == base::async::ActorErrorKind::NoReply;
    return ExportWeaveError(no_reply ? ExportWeaveErrorKind::OneshotRecv : ExportWeaveErrorKind::Request,
                            base::AnyError(e), meta);
  }

  ExportWeaveErrorKind kind() const { return kind_; }
  std::string_view message() const { return describe(kind_); }
  const base::AnyError* cause() const { return &source_; }
  const std::source_location& meta() const { return meta_; }
  std::string to_string() const { return base::join_chain(message(), cause()); }

 private:
  ExportWeaveErrorKind kind_;
  base::AnyError source_;
  std::source_location meta_;
};

}  // namespace pemu::blobs::api
