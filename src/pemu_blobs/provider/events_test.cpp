// Tests of the provider's event values: refusal codes and texts, the abort reason's decoder, and the compact
// forms of updates and messages.
#include "pemu_blobs/provider/events.hpp"

#include <gtest/gtest.h>

namespace pemu::blobs::provider::events_tests {

using Vec = std::vector<uint8_t>;

// These codes reach the peer: the provider resets or stops a stream, or closes a connection, with
// code(), so changing one changes what peers see. Code 3 is also what error_code falls back to for
// an error that holds no ProgressError.
TEST(ProviderEvents, RefusalCodesReasonsAndTexts) {
  struct Case {
    ProgressError error;
    uint64_t code;
    std::string reason;
    std::string text;
  };
  // The last two rows convert an AbortReason, whose encoded byte is not the refusal code:
  // RateLimited decodes from 0x00 yet gives code 2.
  const std::vector<Case> cases = {
      {ProgressError::permission(), 1, "permission", "permission"},
      {ProgressError::limit(), 2, "limit", "limit"},
      {ProgressError::internal(base::AnyError("channel closed")), 3, "internal", "channel closed"},
      {ProgressError::from(AbortReason::RateLimited), 2, "limit", "limit"},
      {ProgressError::from(AbortReason::Permission), 1, "permission", "permission"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.reason(), c.reason);
    // Internal is transparent: its text is its source's.
    EXPECT_EQ(base::AnyError(c.error).to_string(), c.text);
  }
}

TEST(ProviderEvents, AbortReasonDecoder) {
  struct Case {
    Vec in;
    std::optional<AbortReason> want;
  };
  // 0x02 is the first value past the known reasons. 0x81 0x00 would be 1 if padding were accepted,
  // and empty input must give no value.
  const std::vector<Case> cases = {
      {{0x00}, AbortReason::RateLimited},
      {{0x01}, AbortReason::Permission},
      {{0x02}, std::nullopt},
      {{0x81, 0x00}, std::nullopt},  // overlong, as every varint of the compact form
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    base::codec::Reader r(c.in);
    auto got = decode_abort_reason(r);
    // ASSERT ends the test on a mismatch, so *got below is never read while empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << ::testing::PrintToString(c.in);
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ProviderEvents, UpdateAndMessageForms) {
  base::codec::Writer w;
  // 100000 takes three varint bytes, low seven bits first: 0x20, 0x0D and 0x06, with the high bit
  // set on the first two. The duration is split into 2 seconds and 5 nanoseconds.
  RequestUpdate{RequestUpdate::Completed{TransferStats{100000, 136, 40, std::chrono::nanoseconds(2'000'000'005)}}}
      .encode(w);
  EXPECT_EQ(w.take(), (Vec{0x02, 0xA0, 0x8D, 0x06, 0x88, 0x01, 0x28, 0x02, 0x05}));
  base::codec::Writer w2;
  RequestUpdate{RequestUpdate::Progress{16384}}.encode(w2);
  EXPECT_EQ(w2.take(), (Vec{0x01, 0x80, 0x80, 0x01}));
  // The leading 2 is written first, then the id 7; the two empty trailing members add no bytes.
  const ProviderMessage closed{2, ConnectionClosed{7}, std::nullopt, std::nullopt};
  EXPECT_EQ(closed.encode(), (Vec{0x02, 0x07}));
  const ProviderMessage throttle{11, Throttle{7, 3, 1024}, std::nullopt, std::nullopt};
  EXPECT_EQ(throttle.encode(), (Vec{0x0B, 0x07, 0x03, 0x80, 0x08}));
  // Unlike those members, the absent value inside ClientConnected is written, as 0x00.
  const ProviderMessage connected{1, ClientConnected{7, std::nullopt}, std::nullopt, std::nullopt};
  EXPECT_EQ(connected.encode(), (Vec{0x01, 0x07, 0x00}));
}

TEST(ProviderEvents, TheDefaultMaskRefusesPushesOnly) {
  const EventMask m;
  EXPECT_EQ(m.connected, ConnectMode::None);
  EXPECT_EQ(m.get, RequestMode::None);
  EXPECT_EQ(m.get_many, RequestMode::None);
  // A push is the request that imports a peer's data into the store.
  EXPECT_EQ(m.push, RequestMode::Disabled);
  EXPECT_EQ(m.observe, ObserveMode::None);
  EXPECT_EQ(m.throttle, ThrottleMode::None);
  EXPECT_FALSE(EventSender().has_client());
}

}  // namespace pemu::blobs::provider::events_tests
