// Tests of capabilities: merging, the stored and serialised forms, and a debug form without the secret.
#include "pemu_docs/capability.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace pemu::docs {
namespace {

// The two given bytes are 4 and the other 30 are zero, so every run gets the same secret and id.
const NamespaceSecret kSecret = NamespaceSecret::from_bytes(std::array<uint8_t, 32>{4, 4});

TEST(Capability, Merge) {
  // Both belong to one namespace: the first holds the secret, the second only the id derived from
  // it.
  const Capability write(kSecret), read(kSecret.id());
  const Capability other(NamespaceId(std::array<uint8_t, 32>{1}));
  struct Case {
    Capability self, other;
    std::expected<bool, CapabilityErrorKind> result;
    bool write_after;
  };
  // merge returns true only where self gains write access, so read with write is the single true
  // row. The mismatch rows also check that a failed merge leaves self as it was.
  const Case cases[] = {
      {read, write, true, true},
      {write, read, false, true},
      {write, write, false, true},
      {read, read, false, false},
      {read, other, std::unexpected(CapabilityErrorKind::NamespaceMismatch), false},
      {write, other, std::unexpected(CapabilityErrorKind::NamespaceMismatch), true},
  };
  // Copied by value because merge changes self and the table is const.
  for (auto c : cases) {
    auto r = c.self.merge(c.other);
    if (c.result) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.result.error());
      EXPECT_EQ(r.error().message(), "Namespaces are not the same");
    }
    EXPECT_EQ(c.self.is_write(), c.write_after);
  }
}

TEST(Capability, SerialisedAndStoredForms) {
  base::codec::Writer w;
  Capability(kSecret.id()).encode(w);
  // One tag byte and the 32 bytes of the id, with no length between them.
  EXPECT_EQ(w.buf().size(), 33u);
  EXPECT_EQ(w.buf()[0], 0x01);
  base::codec::Writer w2;
  Capability(kSecret).encode(w2);
  // The secret carries a length: tag 0x00, then 0x20 for 32, then the 32 bytes, 34 in all.
  ASSERT_EQ(w2.buf().size(), 34u);
  EXPECT_EQ(w2.buf()[0], 0x00);
  EXPECT_EQ(w2.buf()[1], 0x20);
  base::codec::Reader r(w2.buf());
  EXPECT_EQ(*Capability::decode(r), Capability(kSecret));

  // Among these, "0100" has the read tag but one byte of id, and "001f0000" gives a length of 31
  // where 32 is needed.
  for (const char* bad : {"02", "0100", "001f0000", "8080808080", ""}) {
    const auto bytes = *base::from_hex(bad);
    base::codec::Reader rb(bytes);
    EXPECT_FALSE(Capability::decode(rb)) << bad;
  }

  const Capability write(kSecret);
  EXPECT_EQ(write.kind(), CapabilityKind::Write);
  // The raw kinds are 1 for write and 2 for read, not the serialised tags 0 and 1.
  EXPECT_EQ(*Capability::from_raw(1, write.raw().bytes()), write);
  EXPECT_EQ(*Capability::from_raw(2, Capability(kSecret.id()).raw().bytes()), Capability(kSecret.id()));
  EXPECT_FALSE(Capability::from_raw(3, write.raw().bytes()));
}

TEST(Capability, DebugFormNeverShowsTheSecret) {
  const Capability write(kSecret);
  // The text names the secret's type but prints the short form of the public id.
  EXPECT_EQ(write.debug(), "Write(NamespaceSecret(" + kSecret.id().fmt_short() + "))");
  EXPECT_EQ(write.debug().find(kSecret.secret_hex().substr(0, 8)), std::string::npos);
  EXPECT_EQ(Capability(kSecret.id()).debug(), "Read(NamespaceId(" + kSecret.id().to_string() + "))");
}

}  // namespace
}  // namespace pemu::docs
