// Sync message serialisation and framing.
#include "pemu_docs/net/codec.hpp"

#include <algorithm>
#include <string>

#include "base/endian.hpp"

namespace pemu::docs::net::codec {

// Turns sync messages into length-prefixed frames and back. Sending measures the message first,
// writes the length, then appends the body to the same buffer; receiving checks the length against
// the cap, waits for the whole frame, then parses it and removes it from the front. The codec
// object holds only the cap, so the caller's buffer carries all progress between calls. The size
// function and the writer must agree byte for byte, because the prefix is written before the body
// exists.
std::string_view debug(AbortReason r) {
  switch (r) {
    case AbortReason::NotFound: return "NotFound";
    case AbortReason::AlreadySyncing: return "AlreadySyncing";
    case AbortReason::InternalServerError: return "InternalServerError";
  }
  return "?";
}

std::string_view describe(SyncCodecErrorKind kind) {
  switch (kind) {
    case SyncCodecErrorKind::SendTooLarge: return "attempting to send message that is too large";
    case SyncCodecErrorKind::ReceiveTooLarge: return "received message that is too large";
    case SyncCodecErrorKind::Malformed: return "malformed sync message";
    case SyncCodecErrorKind::BytesRemaining: return "bytes remaining on stream";
  }
  return "sync codec error";
}

size_t encoded_size(const Message& m) {
  // 33 is one byte of variant index plus the 32-byte namespace id.
  if (auto* init = std::get_if<Init>(&m)) return 33 + init->message.encoded_size();
  if (auto* sync = std::get_if<Sync>(&m)) return 1 + sync->message.encoded_size();
  return 2;
}

void encode(base::codec::Writer& w, const Message& m) {
  // The index is the position in the Message variant, so reordering its alternatives changes the
  // wire format and must be matched in decode_message.
  w.variant(m.index());
  if (auto* init = std::get_if<Init>(&m)) {
    init->namespace_id.encode(w);
    init->message.encode(w);
  } else if (auto* sync = std::get_if<Sync>(&m)) {
    sync->message.encode(w);
  } else {
    w.variant(static_cast<uint8_t>(std::get<Abort>(m).reason));
  }
}

base::codec::Result<Message> decode_message(base::codec::Reader& r) {
  auto index = r.varint32();
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0: {
      auto ns = NamespaceId::decode(r);
      if (!ns) return std::unexpected(ns.error());
      auto m = ranger::Message::decode(r);
      if (!m) return std::unexpected(m.error());
      return Init{*ns, std::move(*m)};
    }
    case 1: {
      auto m = ranger::Message::decode(r);
      if (!m) return std::unexpected(m.error());
      return Sync{std::move(*m)};
    }
    case 2: {
      // Three reasons exist, 0 to 2; the bound keeps the cast below within the enum.
      auto reason = r.variant(3);
      if (!reason) return std::unexpected(reason.error());
      return Abort{static_cast<AbortReason>(*reason)};
    }
    default:
      return std::unexpected(base::codec::CodecError::BadVariant);
  }
}

SyncCodec::SyncCodec(size_t receive_cap) : receive_cap_(std::min(receive_cap, kMaxFrameLen)) {}

std::expected<void, SyncCodecError> SyncCodec::encode(const Message& m, std::vector<uint8_t>& out) const {
  const size_t len = encoded_size(m);
  // Tested before the buffer is touched, so a refused message leaves it unchanged. The limit of
  // 2^30 also means the length fits the 32-bit prefix.
  if (len > kMaxFrameLen) return std::unexpected(SyncCodecError(SyncCodecError::SendTooLarge,
                                                                std::string(describe(SyncCodecError::SendTooLarge)) + " " + std::to_string(len)));
  const size_t at = out.size();
  out.reserve(at + 4 + len);
  out.resize(at + 4);
  base::endian::store_be(out.data() + at, static_cast<uint32_t>(len));
  base::codec::Writer w(out);
  codec::encode(w, m);
  return {};
}

std::expected<std::optional<Message>, SyncCodecError> SyncCodec::decode(std::vector<uint8_t>& in) const {
  if (in.size() < 4) return std::nullopt;
  const size_t len = base::endian::load_be<uint32_t>(in.data());
  // This comes before the completeness test; otherwise an oversized frame would be reported as
  // incomplete and the caller would go on buffering it.
  if (len > receive_cap_)
    return std::unexpected(SyncCodecError(SyncCodecError::ReceiveTooLarge,
                                          std::string(describe(SyncCodecError::ReceiveTooLarge)) + ": " + std::to_string(len)));
  // Subtracting is sound because at least 4 bytes are present by now.
  if (in.size() - 4 < len) return std::nullopt;
  // The reader sees this frame alone, so a malformed message cannot run on into the next one.
  base::codec::Reader r(std::span<const uint8_t>(in).subspan(4, len));
  auto m = decode_message(r);
  if (!m) return std::unexpected(SyncCodecError(SyncCodecError::Malformed, base::AnyError(m.error())));
  // Erasing by the prefix length, not by what the parser used, drops any padding. An error returns
  // earlier and leaves the buffer as it was.
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(4 + len));
  return std::move(*m);
}

std::expected<std::optional<Message>, SyncCodecError> SyncCodec::decode_eof(std::vector<uint8_t>& in) const {
  auto m = decode(in);
  // Errors and messages pass straight through. Since a call yields at most one message, the caller
  // repeats it until nullopt or an error.
  if (!m || *m) return m;
  if (!in.empty()) return std::unexpected(SyncCodecError::BytesRemaining);
  return std::nullopt;
}

}  // namespace pemu::docs::net::codec
