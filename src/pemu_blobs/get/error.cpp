// Texts of the get's step errors.
#include "pemu_blobs/get/error.hpp"

namespace pemu::blobs::get {

namespace {
// Shared by idle_error and is_idle_error, which recognises the error by this exact text.
constexpr std::string_view kIdleText = "provider idle past the deadline";
}

// Without a default case the compiler can warn about an enumerator that lacks a text. The empty
// text is left for values outside the enumeration.
std::string_view describe(ConnectedNextErrorKind kind) {
  switch (kind) {
    case ConnectedNextErrorKind::Serialize: return "request could not be encoded";
    case ConnectedNextErrorKind::TooLarge: return "request too large";
    case ConnectedNextErrorKind::Io: return "request could not be sent";
  }
  return "";
}

std::string_view describe(AtBlobHeaderNextErrorKind kind) {
  switch (kind) {
    case AtBlobHeaderNextErrorKind::Missing: return "blob missing";
    case AtBlobHeaderNextErrorKind::Io: return "size header could not be read";
    case AtBlobHeaderNextErrorKind::SizeMismatch: return "size header differs from the blob's size";
  }
  return "";
}

std::string_view describe(AtClosingNextErrorKind kind) {
  switch (kind) {
    case AtClosingNextErrorKind::Io: return "end of the answer could not be read";
  }
  return "";
}

std::string_view describe(GetErrorKind kind) {
  switch (kind) {
    case GetErrorKind::Local: return "local failure";
    case GetErrorKind::Invalid: return "invalid request";
    default: return "";
  }
}

hashweave::IoError idle_error() { return hashweave::IoError(hashweave::IoErrorKind::Other, std::string(kIdleText)); }

// Other is a kind for many failures, so the text has to match too.
bool is_idle_error(const hashweave::IoError& e) {
  return e.kind() == hashweave::IoErrorKind::Other && e.message() == kIdleText;
}

// Searches the whole chain of causes, because the idle error can sit at different depths: under
// BlobHeader it is the cause of the step error, two links down. An error without a cause is not
// idle.
bool is_idle(const GetError& e) {
  for (const base::AnyError* c = e.cause(); c; c = c->cause())
    if (auto* io = c->as<hashweave::IoError>(); io && is_idle_error(*io)) return true;
  return false;
}

}  // namespace pemu::blobs::get
