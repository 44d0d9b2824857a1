// Questions in flight at once against the fake providers: pairs appended in the order the questions finish, and
// a forget while a question is in flight (run under TSan too).
#include "dovecask_ui/testing/ask_fixture.hpp"

namespace dovecask::ui::ai {
namespace ask_concurrent_test {
namespace {

using namespace ai_testing;

TEST(AiAskConcurrentTest, QuestionsInFlightAppendInTheOrderTheyFinish) {
  REQUIRE_SEAMS();
  Fixture f;
  f.use("openai");
  auto first_gate = std::make_shared<fake_ai::Gate>();
  auto second_gate = std::make_shared<fake_ai::Gate>();
  fake_ai::Reply first{200, fake_ai::chat_body("a1")};
  first.gate = first_gate;
  f.cloud->set_reply(std::string(kChatPath), first);
  InFlight q1(f, "q1");
  wait_for_chats(f, 1);
  fake_ai::Reply second{200, fake_ai::chat_body("a2")};
  second.gate = second_gate;
  f.cloud->set_reply(std::string(kChatPath), second);
  InFlight q2(f, "q2");
  wait_for_chats(f, 2);
  second_gate->open = true;
  q2.join();
  first_gate->open = true;
  q1.join();
  EXPECT_TRUE(q1.reply.ok);
  EXPECT_TRUE(q2.reply.ok);
  EXPECT_EQ(f.history->copy().turns, pairs({2, 1}));
  // Both were sent with the history as it was when they started: empty.
  for (const auto& r : f.chats()) EXPECT_EQ(messages_of(r).size(), 2u);
}

TEST(AiAskConcurrentTest, AForgetDuringAQuestionDropsItsPair) {
  REQUIRE_SEAMS();
  Fixture f;
  f.use("openai");
  f.cloud->set_reply(std::string(kChatPath), {200, fake_ai::chat_body("a1")});
  ASSERT_TRUE(f.ask("q1").ok);
  auto gate = std::make_shared<fake_ai::Gate>();
  fake_ai::Reply held{200, fake_ai::chat_body("a2")};
  held.gate = gate;
  f.cloud->set_reply(std::string(kChatPath), held);
  InFlight q2(f, "q2");
  wait_for_chats(f, 2);
  EXPECT_TRUE(f.call("ai_forget", json::object()).ok);
  gate->open = true;
  q2.join();
  // The answer still reaches the page, but it belongs to the forgotten conversation.
  ASSERT_TRUE(q2.reply.ok);
  EXPECT_EQ(json::parse(q2.reply.json).at("answer"), "a2");
  EXPECT_TRUE(f.history->copy().turns.empty());
  f.cloud->set_reply(std::string(kChatPath), {200, fake_ai::chat_body("a3")});
  ASSERT_TRUE(f.ask("q3").ok);
  EXPECT_EQ(messages_of(f.chats().back()).size(), 2u);  // the system prompt and the message only
  // The close at lock forgets through the same conversation.
  held.gate = std::make_shared<fake_ai::Gate>();
  f.cloud->set_reply(std::string(kChatPath), held);
  InFlight q4(f, "q4");
  wait_for_chats(f, 4);
  f.history->forget();
  held.gate->open = true;
  q4.join();
  EXPECT_TRUE(q4.reply.ok);
  EXPECT_TRUE(f.history->copy().turns.empty());
}

}  // namespace
}  // namespace ask_concurrent_test
}  // namespace dovecask::ui::ai
