// The sync protocol's messages and their framing: a 4-byte big-endian length, then one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "pemu_docs/keys.hpp"
#include "pemu_docs/ranger/ranger.hpp"

namespace pemu::docs::net::codec {

// Why the accepting side refuses an exchange; the variant name is the debug form.
enum class AbortReason : uint8_t { NotFound = 0, AlreadySyncing = 1, InternalServerError = 2 };
std::string_view debug(AbortReason r);

struct Init {
  NamespaceId namespace_id;
  ranger::Message message;
  friend bool operator==(const Init&, const Init&) = default;
};
struct Sync {
  ranger::Message message;
  friend bool operator==(const Sync&, const Sync&) = default;
};
struct Abort {
  AbortReason reason = AbortReason::NotFound;
  friend bool operator==(const Abort&, const Abort&) = default;
};
// Variant index 0, 1, 2.
using Message = std::variant<Init, Sync, Abort>;

size_t encoded_size(const Message& m);
void encode(base::codec::Writer& w, const Message& m);
base::codec::Result<Message> decode_message(base::codec::Reader& r);

enum class SyncCodecErrorKind { SendTooLarge, ReceiveTooLarge, Malformed, BytesRemaining };
std::string_view describe(SyncCodecErrorKind kind);
struct SyncCodecError : base::Error<SyncCodecErrorKind> {
  using Error::Error;
  using enum SyncCodecErrorKind;
};

// Frames messages on an ordered byte stream. A received frame longer than the receive cap is refused as soon as
// its length prefix is in, before any of its bytes are awaited or buffered.
class SyncCodec {
 public:
  // The protocol's largest frame, and the sending limit.
  static constexpr size_t kMaxFrameLen = size_t{1} << 30;
  static constexpr size_t kDefaultReceiveCap = size_t{64} << 20;
  // The slowest a received frame may arrive, in bytes a second: once its first byte is in, it must be whole
  // within the idle deadline plus its length at this rate (a peer dripping a frame is cut off).
  static constexpr size_t kDefaultMinFrameRate = size_t{16} << 10;

  // The cap is clamped to kMaxFrameLen.
  explicit SyncCodec(size_t receive_cap = kDefaultReceiveCap);
  size_t receive_cap() const { return receive_cap_; }

  // Appends one frame; on failure nothing is appended.
  std::expected<void, SyncCodecError> encode(const Message& m, std::vector<uint8_t>& out) const;
  // The next message and its frame consumed from the front of `in`, or nullopt (nothing consumed) when the
  // frame is not complete yet. Bytes of the frame after the message are dropped with it.
  std::expected<std::optional<Message>, SyncCodecError> decode(std::vector<uint8_t>& in) const;
  // After the stream ended: a message, nullopt at a clean end, or "bytes remaining on stream".
  std::expected<std::optional<Message>, SyncCodecError> decode_eof(std::vector<uint8_t>& in) const;

 private:
  size_t receive_cap_;
};

}  // namespace pemu::docs::net::codec
