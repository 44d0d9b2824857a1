// Tests of the gossip wire messages: golden bytes, sizes, refusals and round trips.
#include "pemu_gossip/proto/message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemu_base/testing/keys.hpp"

namespace pemu_gossip::proto {
namespace {

using pemu_base::testing::endpoint_id;
using Bs = std::vector<uint8_t>;

// The outer variant decides the first byte of a frame: 0x00 for the swarm messages wrapped here,
// 0x01 for the broadcast messages wrapped by bcast.
topic::Message swarm(hyparview::Message m) { return topic::Message{std::move(m)}; }
topic::Message bcast(plumtree::Message m) { return topic::Message{std::move(m)}; }

// Joins literal bytes and computed ids or keys, so that an expected frame can be written field by
// field.
Bs cat(std::initializer_list<Bs> parts) {
  Bs out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bs key_bytes(const PublicKey& k) { return Bs(k.as_bytes().begin(), k.as_bytes().end()); }
Bs id_bytes(const MessageId& id) { return Bs(id.bytes.begin(), id.bytes.end()); }
Bs text_bytes(std::string_view s) { return Bs(s.begin(), s.end()); }
PeerData data_of(std::string_view s) { return PeerData{Bytes(text_bytes(s))}; }

// 32 bytes that are no curve point.
std::array<uint8_t, 32> bad_point() {
  // Varies the first byte under a fixed last byte until from_bytes refuses the candidate. If all
  // 256 were accepted the test binary aborts, because the malformed-key cases would otherwise run
  // with a valid key.
  std::array<uint8_t, 32> b{};
  for (unsigned i = 0; i < 256; ++i) {
    b[0] = static_cast<uint8_t>(i);
    b[31] = 0x7f;
    if (!PublicKey::from_bytes(b)) return b;
  }
  std::abort();
}

// One message with its exact wire form; the name appears in failure messages, since the tests loop
// over the whole table.
struct Golden {
  std::string name;
  topic::Message msg;
  Bs bytes;
};

// The order matters in one place: GoldenBytesAndSizes picks entry 6 by its index, so new entries
// belong after it.
std::vector<Golden> goldens() {
  using namespace hyparview;
  using namespace plumtree;
  const auto a = endpoint_id(1), b = endpoint_id(2);
  const auto abc = text_bytes("abc");
  // This id is reused with empty content below and still round-trips: the codec does not compare
  // an id with its content. That check belongs to plumtree's State::on_gossip.
  const auto x = MessageId::of_content(abc);
  // Rounds are varints with seven bits to a byte, low bits first. 127 fits in 7f, 128 becomes 80
  // 01, and 65535 is ff ff 03: 127 + 127 * 128 + 3 * 16384.
  return {
      {"prune", bcast(Prune{}), {0x01, 0x01}},
      {"disconnect", swarm(Disconnect{true, false}), {0x00, 0x05, 0x01, 0x00}},
      {"neighbor without data", swarm(Neighbor{Priority::High, std::nullopt}), {0x00, 0x04, 0x00, 0x00}},
      {"neighbor low with data", swarm(Neighbor{Priority::Low, data_of("hi")}),
       {0x00, 0x04, 0x01, 0x01, 0x02, 'h', 'i'}},
      {"join without data", swarm(Join{std::nullopt}), {0x00, 0x00, 0x00}},
      {"join with empty data", swarm(Join{PeerData{}}), {0x00, 0x00, 0x01, 0x00}},
      {"abc to the swarm at round 0", bcast(Gossip{x, Bytes(abc), DeliveryScope::swarm(0)}),
       cat({{0x01, 0x00}, id_bytes(x), {0x03, 'a', 'b', 'c'}, {0x00, 0x00}})},
      {"abc to neighbours", bcast(Gossip{x, Bytes(abc), DeliveryScope::neighbors()}),
       cat({{0x01, 0x00}, id_bytes(x), {0x03, 'a', 'b', 'c'}, {0x01}})},
      {"empty content", bcast(Gossip{x, Bytes(), DeliveryScope::swarm(1)}),
       cat({{0x01, 0x00}, id_bytes(x), {0x00, 0x00, 0x01}})},
      {"graft without id", bcast(Graft{std::nullopt, 5}), {0x01, 0x02, 0x00, 0x05}},
      {"graft with id", bcast(Graft{x, 5}), cat({{0x01, 0x02, 0x01}, id_bytes(x), {0x05}})},
      {"round 127", bcast(Graft{std::nullopt, 127}), {0x01, 0x02, 0x00, 0x7f}},
      {"round 128", bcast(Graft{std::nullopt, 128}), {0x01, 0x02, 0x00, 0x80, 0x01}},
      {"round 65535", bcast(Graft{std::nullopt, 65535}), {0x01, 0x02, 0x00, 0xff, 0xff, 0x03}},
      {"ihave", bcast(IHaves{{{x, 2}, {x, 128}}}),
       cat({{0x01, 0x03, 0x02}, id_bytes(x), {0x02}, id_bytes(x), {0x80, 0x01}})},
      {"forward join", swarm(ForwardJoin{{a, std::nullopt}, 6}), cat({{0x00, 0x01}, key_bytes(a), {0x00, 0x06}})},
      {"shuffle without nodes", swarm(Shuffle{a, {}, 6}), cat({{0x00, 0x02}, key_bytes(a), {0x00, 0x06}})},
      {"shuffle", swarm(Shuffle{a, {{b, data_of("d")}, {a, std::nullopt}}, 6}),
       cat({{0x00, 0x02}, key_bytes(a), {0x02}, key_bytes(b), {0x01, 0x01, 'd'}, key_bytes(a), {0x00, 0x06}})},
      {"shuffle reply", swarm(ShuffleReply{{{b, std::nullopt}}}), cat({{0x00, 0x03, 0x01}, key_bytes(b), {0x00}})},
  };
}

TEST(GossipMessage, GoldenBytesAndSizes) {
  for (const auto& g : goldens()) {
    EXPECT_EQ(encoded_size(g.msg), g.bytes.size()) << g.name;
    // The second argument is added to the result, so a caller can count bytes that travel in front
    // of the message, such as a topic id.
    EXPECT_EQ(encoded_size(g.msg, 32), g.bytes.size() + 32) << g.name;
    // Sizing the inner message directly gives the same number as sizing the wrapper, so the inner
    // overload already counts the outer variant byte.
    std::visit([&](const auto& inner) { EXPECT_EQ(encoded_size(inner), g.bytes.size()) << g.name; }, g.msg.v);
    EXPECT_EQ(encode_to_vector(g.msg), g.bytes) << g.name;
    auto back = decode(g.bytes);
    ASSERT_TRUE(back.has_value()) << g.name << ": " << back.error().to_string();
    EXPECT_EQ(*back, g.msg) << g.name;
  }
  // Entry 6 is "abc" at round 0: 2 variant bytes, 32 of id, 4 of length and text, 2 of scope and
  // round make 40.
  EXPECT_EQ(goldens()[6].bytes.size(), 40u);
}

TEST(GossipMessage, EncodeNeedsTheWholeBuffer) {
  for (const auto& g : goldens()) {
    Bs buf(g.bytes.size());
    auto n = encode(g.msg, buf);
    ASSERT_TRUE(n.has_value()) << g.name;
    EXPECT_EQ(*n, g.bytes.size());
    // One byte short must be refused. The subtraction cannot wrap, as the shortest golden frame
    // has two bytes.
    Bs small(g.bytes.size() - 1);
    auto r = encode(g.msg, small);
    ASSERT_FALSE(r.has_value()) << g.name;
    EXPECT_EQ(r.error(), EncodeError::BufferFull);
  }
}

TEST(GossipMessage, EveryCutFrameIsRefusedAndTrailingBytesAreIgnored) {
  for (const auto& g : goldens()) {
    // Tries each strict prefix, the empty one included. A cut inside counted content is reported
    // as LengthTooLarge, because the length is compared with what remains; a cut before a plain
    // field gives UnexpectedEnd.
    for (size_t n = 0; n < g.bytes.size(); ++n) {
      auto r = decode(std::span(g.bytes).first(n));
      ASSERT_FALSE(r.has_value()) << g.name << " cut at " << n;
      EXPECT_TRUE(r.error().kind() == base::codec::CodecError::UnexpectedEnd ||
                  r.error().kind() == base::codec::CodecError::LengthTooLarge)
          << g.name << " cut at " << n << ": " << r.error().to_string();
    }
    // The message ends where its last field ends, so decode succeeds without consuming the whole
    // span.
    auto longer = cat({g.bytes, {0xde, 0xad, 0x02}});
    auto r = decode(longer);
    ASSERT_TRUE(r.has_value()) << g.name;
    EXPECT_EQ(*r, g.msg) << g.name;
  }
}

TEST(GossipMessage, MalformedFramesAreRefused) {
  using K = base::codec::CodecErrorKind;
  const auto bad = bad_point();
  const Bs badkey(bad.begin(), bad.end());
  // Stands in the id field, where decoding takes any 32 bytes, and so carries the reader on to the
  // field under test.
  const Bs zero32(32, 0);
  struct Case {
    std::string name;
    Bs bytes;
    K kind;
  };
  // Each case breaks one field and pins the error kind. Unknown indices are BadVariant, while
  // bools and option tags above 1 are both BadOption. FF FF 04 would be 81919, too much for 16
  // bits; 80 00 spells zero in two bytes and is overlong.
  const Case cases[] = {
      {"topic variant 02", {0x02, 0x00}, K::BadVariant},
      {"membership variant 06", {0x00, 0x06}, K::BadVariant},
      {"broadcast variant 04", {0x01, 0x04}, K::BadVariant},
      {"priority 02", {0x00, 0x04, 0x02, 0x00}, K::BadVariant},
      {"bool 02", {0x00, 0x05, 0x02, 0x00}, K::BadOption},
      {"second bool 02", {0x00, 0x05, 0x00, 0x02}, K::BadOption},
      {"option 02", {0x01, 0x02, 0x02, 0x00}, K::BadOption},
      {"data option 02", {0x00, 0x00, 0x02}, K::BadOption},
      {"scope 02", cat({{0x01, 0x00}, zero32, {0x00, 0x02, 0x00}}), K::BadVariant},
      {"round FF FF 04", {0x01, 0x02, 0x00, 0xff, 0xff, 0x04}, K::VarintOverflow},
      {"round with a fourth byte", {0x01, 0x02, 0x00, 0xff, 0xff, 0x83, 0x00}, K::VarintOverflow},
      {"ttl FF FF 04", cat({{0x00, 0x01}, key_bytes(endpoint_id(1)), {0x00, 0xff, 0xff, 0x04}}), K::VarintOverflow},
      {"invalid point in forward join", cat({{0x00, 0x01}, badkey, {0x00, 0x06}}), K::InvalidValue},
      {"invalid point as shuffle origin", cat({{0x00, 0x02}, badkey, {0x00, 0x06}}), K::InvalidValue},
      {"invalid point in shuffle reply", cat({{0x00, 0x03, 0x01}, badkey, {0x00}}), K::InvalidValue},
      {"count beyond the frame", {0x01, 0x03, 0x05}, K::LengthTooLarge},
      {"content length beyond the frame", cat({{0x01, 0x00}, zero32, {0x05, 0x00}}), K::LengthTooLarge},
      {"overlong variant", {0x80, 0x00}, K::VarintOverlong},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
  }
}

TEST(GossipMessage, IdentifiersAndTexts) {
  const auto id = MessageId::of_content(text_bytes("abc"));
  // Pins the content hash itself. A different hash would make nodes disagree about ids, and a
  // receiver drops a message whose id it cannot reproduce.
  EXPECT_EQ(id.to_string(), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(id.debug(), "MessageId(" + id.to_string() + ")");
  TopicId t;
  t.bytes.fill(0xab);
  std::string digits;
  for (int i = 0; i < 32; ++i) digits += "ab";
  EXPECT_EQ(t.debug(), "TopicId(" + digits + ")");
  base::codec::Writer w;
  t.encode(w);
  auto bytes = w.take();
  // A topic id is written as its bare 32 bytes, with no length in front.
  ASSERT_EQ(bytes.size(), 32u);
  base::codec::Reader r(bytes);
  EXPECT_EQ(TopicId::decode(r).value(), t);
  // The debug form shows the size of the data, not the data.
  EXPECT_EQ(data_of("12345").debug(), "PeerData(5b)");
}

TEST(GossipMessage, ContentBudgetKeepsTheForwardedFrameBelowTheLimit) {
  // With 4055 bytes the worst frame is 2 + 32 + 2 + 4055 + 1 + 3 = 4095: variants, id, length,
  // content, scope, round. That is just below 4096.
  EXPECT_EQ(content_budget(4096), 4055u);
  // The limits cover both a two-byte content length (512 and 4096) and a three-byte one (20000).
  // Round 65535 takes the longest varint, so the budget holds however far the message travels; one
  // byte more reaches the limit.
  for (size_t max : {512u, 4096u, 20000u}) {
    const size_t c = content_budget(max);
    Bs content(c, 7);
    auto id = MessageId::of_content(content);
    EXPECT_LT(encoded_size(bcast(plumtree::Gossip{id, Bytes(content), plumtree::DeliveryScope::swarm(65535)})), max);
    content.push_back(7);
    EXPECT_GE(encoded_size(bcast(plumtree::Gossip{id, Bytes(content), plumtree::DeliveryScope::swarm(65535)})), max);
  }
  EXPECT_TRUE(is_data(bcast(plumtree::Gossip{})));
  EXPECT_FALSE(is_data(bcast(plumtree::Prune{})));
  EXPECT_FALSE(is_data(swarm(hyparview::Join{})));
}

}  // namespace
}  // namespace pemu_gossip::proto
