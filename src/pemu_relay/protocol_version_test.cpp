// Relay protocol versions: tokens, the offered list, and the selection checked against our minimum.
#include "pemu_relay/protocol_version.hpp"

#include <gtest/gtest.h>

namespace pemu::relay {
namespace {

// Checks the offered list and the server's selection against different minimums, comparing
// complete strings so that order, separator and spelling are all pinned down. The selection test
// runs a table of headers through one loop, which expects either a version or an error with its
// exact message.
TEST(ProtocolVersion, OfferedListsAreNewestFirstAndNoneBelowTheMinimum) {
  EXPECT_EQ(join(offered_versions(ProtocolVersion::V1)), "pemu-relay-v3, pemu-relay-v2, pemu-relay-v1");
  EXPECT_EQ(join(offered_versions(ProtocolVersion::V2)), "pemu-relay-v3, pemu-relay-v2");
  EXPECT_EQ(join(offered_versions(kDefaultMinProtocolVersion)), "pemu-relay-v3");
}

TEST(ProtocolVersion, OurDefaultMinimumRefusesARelayThatSelectsAnOlderVersion) {
  // Versions 1 and 2 sign challenges that name no relay; by default only the newest version is accepted.
  EXPECT_EQ(kDefaultMinProtocolVersion, ProtocolVersion::V3);
  struct Case {
    std::optional<std::string_view> header;
    ProtocolVersion min;
    std::optional<ProtocolVersion> want;
    std::string message;
  };
  // The older tokens appear under both minimums: v2 is refused at the default and accepted at V1,
  // so the refusal comes from the minimum and not from the token. The rows with a trailing space
  // and with v4 fail even at V1, because no token equals them.
  const Case cases[] = {
      {"pemu-relay-v3", kDefaultMinProtocolVersion, ProtocolVersion::V3, ""},
      {"pemu-relay-v2", kDefaultMinProtocolVersion, std::nullopt,
       "Server replied with invalid pemu-relay version header: pemu-relay-v2"},
      {"pemu-relay-v1", kDefaultMinProtocolVersion, std::nullopt,
       "Server replied with invalid pemu-relay version header: pemu-relay-v1"},
      {"pemu-relay-v1", ProtocolVersion::V1, ProtocolVersion::V1, ""},
      {"pemu-relay-v2", ProtocolVersion::V1, ProtocolVersion::V2, ""},
      {std::nullopt, ProtocolVersion::V1, std::nullopt,
       "Server replied with invalid pemu-relay version header: <empty>"},
      {"pemu-relay-v3 ", ProtocolVersion::V1, std::nullopt,
       "Server replied with invalid pemu-relay version header: pemu-relay-v3 "},
      {"pemu-relay-v4", ProtocolVersion::V1, std::nullopt,
       "Server replied with invalid pemu-relay version header: pemu-relay-v4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("<none>")));
    auto got = selected_protocol_version(c.header, c.min);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      // ASSERT leaves the test here on an unexpected success, before error() is read from a result
      // that holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), VersionErrorKind::BadVersionHeader);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // The error is given only the minimum and rebuilds the offer from it: V2 yields the v3 and v2
  // tokens, newest first.
  EXPECT_EQ(VersionError::no_common(ProtocolVersion::V2).message(),
            "Relay server supports none of the offered protocol versions: pemu-relay-v3, pemu-relay-v2");
}

}  // namespace
}  // namespace pemu::relay
