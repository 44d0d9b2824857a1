// The conversation under many threads: every entry stays in its pair, the list never passes its bound, and a
// forget from another thread leaves whole pairs only.
#include "dovecask_ui/ai/conversation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dovecask::ui::ai {
namespace conversation_concurrent_test {
namespace {

TEST(ConversationConcurrentTest, PairsStayWholeUnderManyWritersAndForgets) {
  Conversation c;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto copy = c.copy();
      if (copy.turns.size() > kHistoryKept || copy.turns.size() % 2 != 0) ++bad;
      for (std::size_t i = 0; i + 1 < copy.turns.size(); i += 2) {
        const auto& q = copy.turns[i];
        const auto& a = copy.turns[i + 1];
        if (q.role != "user" || a.role != "assistant" || "a" + q.content.substr(1) != a.content) ++bad;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        const auto seen = c.copy().generation;
        c.remember("q" + n, "a" + n, kHistoryKept, seen);
        if (t == 0 && i % 50 == 0) c.forget();
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(c.copy().turns.size(), kHistoryKept);
}

}  // namespace
}  // namespace conversation_concurrent_test
}  // namespace dovecask::ui::ai
