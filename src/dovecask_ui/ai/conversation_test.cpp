// The conversation: pairs appended oldest first, the cut from the front, copies, and a forget that a question in
// flight cannot undo.
#include "dovecask_ui/ai/conversation.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace dovecask::ui::ai {
namespace conversation_test {
namespace {

std::vector<Turn> pairs(std::initializer_list<int> numbers) {
  std::vector<Turn> out;
  for (const int n : numbers) {
    out.push_back({"user", "q" + std::to_string(n)});
    out.push_back({"assistant", "a" + std::to_string(n)});
  }
  return out;
}

void ask(Conversation& c, int n, std::size_t keep = kHistoryKept) {
  const auto seen = c.copy().generation;
  EXPECT_TRUE(c.remember("q" + std::to_string(n), "a" + std::to_string(n), keep, seen));
}

TEST(ConversationTest, PairsAreKeptOldestFirstAndCutFromTheFront) {
  struct Row {
    int questions;
    std::size_t keep;
    std::vector<Turn> want;
  };
  const std::vector<Row> rows = {
      {0, 6, {}},
      {1, 6, pairs({1})},
      {3, 6, pairs({1, 2, 3})},
      {4, 6, pairs({2, 3, 4})},
      {7, 6, pairs({5, 6, 7})},
      {2, 0, {}},
      {3, 2, pairs({3})},
      {3, 100, pairs({1, 2, 3})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.questions) + " keep " + std::to_string(row.keep));
    Conversation c;
    for (int n = 1; n <= row.questions; ++n) ask(c, n, row.keep);
    EXPECT_EQ(c.copy().turns, row.want);
  }
  // An odd bound cuts inside a pair: the list is only ever cut to what the caller asked for.
  Conversation odd;
  for (int n = 1; n <= 2; ++n) ask(odd, n, 3);
  EXPECT_EQ(odd.copy().turns, (std::vector<Turn>{{"assistant", "a1"}, {"user", "q2"}, {"assistant", "a2"}}));
}

TEST(ConversationTest, ACopyDoesNotFollowLaterChanges) {
  Conversation c;
  ask(c, 1);
  const auto before = c.copy();
  ask(c, 2);
  EXPECT_EQ(before.turns, pairs({1}));
  EXPECT_EQ(c.copy().turns, pairs({1, 2}));
}

TEST(ConversationTest, ForgetEmptiesAndAnAnswerFromBeforeItIsDropped) {
  Conversation c;
  ask(c, 1);
  const auto in_flight = c.copy();  // a question took its copy, then the conversation was forgotten
  c.forget();
  EXPECT_TRUE(c.copy().turns.empty());
  EXPECT_NE(c.copy().generation, in_flight.generation);
  EXPECT_FALSE(c.remember("q2", "a2", kHistoryKept, in_flight.generation));
  EXPECT_TRUE(c.copy().turns.empty());
  // A question that starts after the forget is remembered.
  ask(c, 3);
  EXPECT_EQ(c.copy().turns, pairs({3}));
  // Forgetting twice in a row leaves nothing behind either.
  const auto older = c.copy().generation;
  c.forget();
  c.forget();
  EXPECT_FALSE(c.remember("q4", "a4", kHistoryKept, older));
  EXPECT_TRUE(c.copy().turns.empty());
}

}  // namespace
}  // namespace conversation_test
}  // namespace dovecask::ui::ai
