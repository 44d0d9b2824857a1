// Sync message framing: the fixed frames, the receive cap, partial and padded frames, the end of the stream,
// and the exchange errors' texts.
#include "pemu_docs/net/codec.hpp"

#include <gtest/gtest.h>

#include "pemu_docs/net/errors.hpp"
#include "pemu_docs/testing/ranger_sim.hpp"

namespace pemu::docs::net::codec {
namespace {

// Tests the framing on literal bytes and on round trips, then the texts of the exchange errors. A
// helper encodes one message into a fresh buffer, and most tests feed such bytes to the decoder
// and look at both the result and what remains in the buffer. What remains matters as much as the
// result, because the decoder keeps no state of its own between calls.
std::vector<uint8_t> frame_of(const Message& m) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(SyncCodec().encode(m, out));
  return out;
}

NamespaceId sample_ns() {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
  return NamespaceId(b);
}

TEST(SyncCodec, FixedFrames) {
  // Length 2, then variant 2 for Abort and reason 1 for AlreadySyncing.
  EXPECT_EQ(frame_of(Abort{AbortReason::AlreadySyncing}), (std::vector<uint8_t>{0, 0, 0, 2, 2, 1}));
  // 0x22 is 34: the variant byte, 32 id bytes and one zero byte for the empty message. With the
  // 4-byte prefix that makes 38.
  std::vector<uint8_t> init{0, 0, 0, 0x22, 0};
  const auto ns = sample_ns();
  init.insert(init.end(), ns.as_bytes().begin(), ns.as_bytes().end());
  init.push_back(0);
  EXPECT_EQ(frame_of(Init{ns, {}}), init);
  EXPECT_EQ(init.size(), 38u);
}

TEST(SyncCodec, RoundTripsSeveralFramesOnePerCall) {
  auto ns = testing::namespace_from_seed(1);
  auto author = testing::author_from_seed(1);
  auto e = testing::make_entry(ns, author, "k", 5, "p");
  ranger::Message rm;
  rm.parts.emplace_back(ranger::RangeItem{ranger::Range{e.entry.id, e.entry.id}, {{e, ContentStatus::Complete}}, true});
  const std::vector<Message> msgs{Init{ns.id(), rm}, Sync{rm}, Sync{{}}, Abort{AbortReason::NotFound},
                                  Abort{AbortReason::InternalServerError}};
  std::vector<uint8_t> stream;
  SyncCodec codec;
  // All frames go into one buffer back to back, so the loop below also proves that each decode
  // stops at its own frame's end.
  for (const auto& m : msgs) ASSERT_TRUE(codec.encode(m, stream));
  for (const auto& m : msgs) {
    auto got = codec.decode(stream);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, m);
  }
  EXPECT_TRUE(stream.empty());
  auto end = codec.decode_eof(stream);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(SyncCodec, ReceiveCap) {
  const SyncCodec codec(100);
  // N = cap: an Abort padded to 100 bytes; the padding goes with the frame.
  std::vector<uint8_t> at_cap{0, 0, 0, 100, 2, 0};
  // The Abort takes 2 of the 100 bytes and the other 98 are filler, which the decoder must drop
  // without an error.
  at_cap.resize(4 + 100, 0xee);
  at_cap.push_back(0x99);  // the next frame's first byte stays
  auto got = codec.decode(at_cap);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Message{Abort{AbortReason::NotFound}});
  EXPECT_EQ(at_cap, std::vector<uint8_t>{0x99});

  // N = cap + 1 is refused with only the prefix in, and the buffer is left as it was.
  std::vector<uint8_t> over{0, 0, 0, 101};
  // Capacity is brought down to the size so that the check below can show that refusing the frame
  // reserved no memory.
  over.shrink_to_fit();
  auto refused = codec.decode(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "received message that is too large: 101");
  EXPECT_EQ(over.size(), 4u);
  EXPECT_EQ(over.capacity(), 4u);

  // The default cap sits below the wire limit; a 1 GiB + 1 prefix is refused by any reader.
  EXPECT_EQ(SyncCodec().receive_cap(), size_t{64} << 20);
  // 2^40 is clamped to 2^30, so a caller cannot raise the cap above the protocol's limit.
  EXPECT_EQ(SyncCodec(size_t{1} << 40).receive_cap(), SyncCodec::kMaxFrameLen);
  // 0x40000001 is 2^30 + 1, one more than the largest frame.
  std::vector<uint8_t> huge{0x40, 0, 0, 1};
  auto r = SyncCodec(SyncCodec::kMaxFrameLen).decode(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "received message that is too large: 1073741825");
  // At the wire limit with a cap that allows it, the reader waits for the bytes without reserving them.
  std::vector<uint8_t> limit{0x40, 0, 0, 0, 1};
  limit.shrink_to_fit();
  // A length equal to the cap is accepted, and with one body byte in, the answer is "not yet" and
  // not an error.
  auto wait = SyncCodec(SyncCodec::kMaxFrameLen).decode(limit);
  ASSERT_TRUE(wait);
  EXPECT_FALSE(*wait);
  EXPECT_EQ(limit.capacity(), 5u);
}

TEST(SyncCodec, PartialAndMalformedFrames) {
  const SyncCodec codec;
  const auto whole = frame_of(Abort{AbortReason::AlreadySyncing});
  // Cuts 0 to 3 stop inside the prefix and cuts 4 and 5 inside the body; both must ask for more
  // input and consume nothing.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    auto got = codec.decode(part);
    ASSERT_TRUE(got) << cut;
    EXPECT_FALSE(*got) << cut;
    EXPECT_EQ(part.size(), cut);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
  };
  // Each frame here is complete by its prefix, so the failure must come from parsing. A length of
  // 0 leaves no variant byte to read, and the cut Init has 2 of its 32 id bytes.
  for (const auto& c : {Case{"N = 0", {0, 0, 0, 0}}, Case{"variant 3", {0, 0, 0, 1, 3}},
                        Case{"abort reason 3", {0, 0, 0, 2, 2, 3}}, Case{"init cut", {0, 0, 0, 3, 0, 1, 2}},
                        Case{"sync with a short key", {0, 0, 0, 4, 1, 1, 0, 63}}}) {
    auto buf = c.frame;
    EXPECT_FALSE(codec.decode(buf)) << c.name;
  }
}

TEST(SyncCodec, EndOfStream) {
  const SyncCodec codec;
  // Two bytes are too few even for the prefix: plain decode would wait for more, but at the end of
  // the stream they are an error.
  std::vector<uint8_t> two{0, 0};
  auto r = codec.decode_eof(two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "bytes remaining on stream");
  auto whole = frame_of(Abort{AbortReason::NotFound});
  auto m = codec.decode_eof(whole);
  ASSERT_TRUE(m && *m);
  // The call before consumed the only frame, so the buffer is empty and the end is clean.
  auto end = codec.decode_eof(whole);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(SyncErrors, MessagesAndDebugForms) {
  const auto peer = testing::author_from_seed(1).public_key().key();
  const auto ns = sample_ns();
  const base::AnyError cause("boom");
  const auto remote = ConnectError::remote_abort(AbortReason::NotFound);
  EXPECT_EQ(remote.message(), "Remote peer aborted sync: NotFound");
  EXPECT_EQ(remote.debug(), "RemoteAbort(NotFound)");
  // An abort is the remote's decision and not a local failure, so there is no underlying error to
  // carry.
  EXPECT_EQ(remote.cause(), nullptr);
  EXPECT_EQ(ConnectError::close(cause).message(), "Failed to close connection1");
  EXPECT_EQ(ConnectError::sync(cause).cause()->message(), "boom");

  const auto sync = AcceptError::sync(peer, std::nullopt, cause);
  // The namespace is optional here, because a sync can fail before it is known; the text then says
  // None, while a known one appears as Some(...) in the close error below.
  EXPECT_EQ(sync.message(), "Failed to sync None with " + peer.debug());
  EXPECT_EQ(sync.debug(), "Sync { peer: " + peer.debug() + ", namespace: None, error: \"boom\" }");
  EXPECT_EQ(AcceptError::close(peer, ns, cause).message(), "Failed to close Some(" + ns.debug() + ") with " + peer.debug());
  const auto abort = AcceptError::abort(peer, ns, AbortReason::AlreadySyncing);
  EXPECT_EQ(abort.message(), "Aborted sync of " + ns.debug() + " with " + peer.debug() + ": AlreadySyncing");
  EXPECT_EQ(abort.cause(), nullptr);
  EXPECT_EQ(AcceptError::open(peer, cause).message(), "Failed to open replica with " + peer.debug());
  EXPECT_EQ(AcceptError::connect(cause).message(), "Failed to establish connection");
  // Carried as a dynamic error with its chain.
  base::AnyError any(ConnectError::sync(cause));
  // The message alone leaves the cause out; to_string on the wrapped error adds it after a colon.
  EXPECT_EQ(any.to_string(), "Failed to sync: boom");
}

}  // namespace
}  // namespace pemu::docs::net::codec
