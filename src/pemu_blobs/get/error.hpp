// The errors of a get: one enumeration per step of the exchange, and GetError, which wraps them and the local
// side's failures. Each carries its cause; the step errors of the peer's doing are told apart from local ones.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "hashweave/stream.hpp"

namespace pemu::blobs::get {

// A content failure of the verified stream (not found, hash mismatch, read failure), as the decoder gives it.
using DecodeError = hashweave::DecodeError;

enum class ConnectedNextErrorKind { Serialize, TooLarge, Io };
std::string_view describe(ConnectedNextErrorKind kind);
// Sending the request failed: it did not encode, it is too long, or the write failed (the I/O error as cause).
struct ConnectedNextError : base::Error<ConnectedNextErrorKind> {
  using Error::Error;
  using enum ConnectedNextErrorKind;
};

enum class AtBlobHeaderNextErrorKind { Missing, Io, SizeMismatch };
std::string_view describe(AtBlobHeaderNextErrorKind kind);
// Reading a blob's size header failed: the stream ended before it (Missing, no cause), it could not be read
// (Io, the I/O error as cause), or it differs from the size the caller knows the blob has (SizeMismatch).
struct AtBlobHeaderNextError : base::Error<AtBlobHeaderNextErrorKind> {
  using Error::Error;
  using enum AtBlobHeaderNextErrorKind;
};

enum class AtClosingNextErrorKind { Io };
std::string_view describe(AtClosingNextErrorKind kind);
// Reading for data past the last blob failed (the I/O error as cause).
struct AtClosingNextError : base::Error<AtClosingNextErrorKind> {
  using Error::Error;
  using enum AtClosingNextErrorKind;
};

enum class GetErrorKind { Connected, BlobHeader, Decode, ChannelSend, Closing, Local, Invalid };
// Connected to Closing have no text of their own (they show their cause); Local and Invalid show their text.
std::string_view describe(GetErrorKind kind);
// The error of one get. Connected, BlobHeader, Decode and Closing are the provider's doing (or the link's);
// ChannelSend and Local are this side's (the store, the progress receiver, the stream that could not open);
// Invalid is a root that is no hash sequence although its children were asked for.
struct GetError : base::Error<GetErrorKind> {
  using Error::Error;
  using enum GetErrorKind;

  static GetError connected(ConnectedNextError e) { return GetError(Connected, base::AnyError(std::move(e))); }
  static GetError blob_header(AtBlobHeaderNextError e) { return GetError(BlobHeader, base::AnyError(std::move(e))); }
  static GetError decode(DecodeError e) { return GetError(Decode, base::AnyError(std::move(e))); }
  static GetError closing(AtClosingNextError e) { return GetError(Closing, base::AnyError(std::move(e))); }

  // The step error inside, when this is of that kind.
  const ConnectedNextError* connected_error() const { return find<ConnectedNextError>(); }
  const AtBlobHeaderNextError* blob_header_error() const { return find<AtBlobHeaderNextError>(); }
  const DecodeError* decode_error() const { return find<DecodeError>(); }
  const AtClosingNextError* closing_error() const { return find<AtClosingNextError>(); }

 private:
  template <class E>
  const E* find() const {
    return cause() ? cause()->find<E>() : nullptr;
  }
};

// The I/O error of a wait on the provider that passed its idle deadline: "provider idle past the deadline"
// (timed out as the kind other, since hashweave's I/O kinds have no such kind).
hashweave::IoError idle_error();
bool is_idle_error(const hashweave::IoError& e);
// Whether the get failed because the provider stayed silent past the idle deadline.
bool is_idle(const GetError& e);

}  // namespace pemu::blobs::get
