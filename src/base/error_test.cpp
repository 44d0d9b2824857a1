// Tests of the error pattern: fixed messages, formatted texts and cause chains.
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

enum class InnerKind { Broken };
std::string_view describe(InnerKind) { return "inner thing broke"; }
struct InnerError : Error<InnerKind> {
  using Error::Error;
  using enum InnerKind;
};

enum class OuterKind { Failed, Wrapped, Page };
std::string_view describe(OuterKind k) {
  switch (k) {
    case OuterKind::Failed: return "outer operation failed";
    case OuterKind::Wrapped: return "";  // shows its cause unchanged
    case OuterKind::Page: return "page is damaged";
  }
  return "";
}
struct OuterError : Error<OuterKind> {
  using Error::Error;
  using enum OuterKind;
};

TEST(Error, ChainJoinsMessagesOnOneLine) {
  OuterError e(OuterError::Failed, InnerError(InnerError::Broken));
  EXPECT_EQ(e.to_string(), "outer operation failed: inner thing broke");
  EXPECT_TRUE(e == OuterError::Failed);
  ASSERT_NE(e.cause(), nullptr);
  ASSERT_NE(e.cause()->as<InnerError>(), nullptr);
  EXPECT_EQ(e.cause()->as<InnerError>()->kind(), InnerError::Broken);
  EXPECT_EQ(e.cause()->as<OuterError>(), nullptr);
}

TEST(Error, TransparentCaseShowsCauseUnchanged) {
  OuterError e(OuterError::Wrapped, InnerError(InnerError::Broken));
  EXPECT_EQ(e.to_string(), "inner thing broke");
  AnyError any = e;
  EXPECT_EQ(any.to_string(), "inner thing broke");
  EXPECT_NE(any.find<InnerError>(), nullptr);
  EXPECT_NE(any.find<OuterError>(), nullptr);
}

TEST(Error, FormattedTextReplacesFixedMessage) {
  OuterError e(OuterError::Page, std::string("Leaf page 7 corrupted"));
  EXPECT_EQ(e.message(), "Leaf page 7 corrupted");
  EXPECT_EQ(OuterError(OuterError::Page).message(), "page is damaged");
  AnyError plain("reading failed", AnyError("disk gone"));
  EXPECT_EQ(OuterError(OuterError::Failed, plain).to_string(), "outer operation failed: reading failed: disk gone");
}

}  // namespace
}  // namespace base
