// Tests of errors as values: fixed messages, formatted texts and cause chains.
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

enum class InnerKind { Broken };
// Sits in the enumeration's own namespace so that Error::message() finds it by argument-dependent
// lookup.
std::string_view describe(InnerKind) { return "inner broke"; }
struct InnerError : Error<InnerKind> {
  using Error::Error;
  using enum InnerKind;
};

enum class OuterKind { Failed, Transparent };
std::string_view describe(OuterKind k) { return k == OuterKind::Failed ? "outer failed" : ""; }
struct OuterError : Error<OuterKind> {
  using Error::Error;
  using enum OuterKind;
};

TEST(Error, ChainsJoinWithColons) {
  OuterError plain(OuterError::Failed);
  EXPECT_EQ(plain.to_string(), "outer failed");
  EXPECT_EQ(plain.cause(), nullptr);

  // InnerError becomes an AnyError through the converting constructor template, so the typed error
  // is kept inside the chain and its own causes follow it.
  OuterError chained(OuterError::Failed, InnerError(InnerError::Broken, AnyError("disk", AnyError("EIO"))));
  EXPECT_EQ(chained.to_string(), "outer failed: inner broke: disk: EIO");
  EXPECT_TRUE(chained == OuterError::Failed);

  // The text replaces the fixed message of the kind; the cause is still appended after it.
  OuterError texted(OuterError::Failed, std::string("outer failed with 3"), AnyError("why"));
  EXPECT_EQ(texted.message(), "outer failed with 3");
  EXPECT_EQ(texted.to_string(), "outer failed with 3: why");
}

TEST(Error, EmptyMessageIsTransparent) {
  OuterError t(OuterError::Transparent, InnerError(InnerError::Broken));
  EXPECT_EQ(t.to_string(), "inner broke");
  // Wrapping adds no link of its own: the holder forwards message and cause, so both to_string
  // paths give the same line.
  AnyError any(t);
  EXPECT_EQ(any.to_string(), "inner broke");
}

TEST(Error, TypedCausesCanBeFound) {
  AnyError any(OuterError(OuterError::Failed, InnerError(InnerError::Broken)));
  ASSERT_NE(any.as<OuterError>(), nullptr);
  // as() looks at the outermost error only, whereas find() walks the causes and reaches the inner
  // one.
  EXPECT_EQ(any.as<InnerError>(), nullptr);
  const InnerError* inner = any.find<InnerError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), InnerKind::Broken);
}

}  // namespace
}  // namespace base
