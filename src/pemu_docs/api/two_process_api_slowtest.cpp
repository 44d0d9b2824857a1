// The documents interface between two processes on loopback (IPv4 and IPv6): one process creates a document
// through the handles, writes entries and shares a ticket; the other joins through its handles (import,
// subscribe, start_sync through the engine) and reads the entries; then a change on either side reaches the
// other. The test re-runs its own binary as the joiner (ApiChild.Serve, which runs only when started that way).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto/blake3.hpp"
#include "base/encoding.hpp"
#include "pemu_docs/testing/child_process.hpp"
#include "pemu_docs/testing/docs_node.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

extern char** environ;

namespace pemu::docs::api {
namespace {

using testing::addr_hex;
using testing::addr_of_hex;
using testing::ipv6_loopback;
using testing::read_line;
using testing::write_line;

constexpr int kEntries = 500;

std::vector<uint8_t> vec(std::string_view s) { return testing::bytes(s); }

// The entry count and a hash of every entry in store order.
std::string digest(testing::DocsNode& node, const Doc& doc) {
  const auto all = node.run(testing::all_entries(doc));
  std::vector<uint8_t> bytes;
  base::codec::Writer w(bytes);
  for (const auto& e : all) e.encode(w);
  return std::to_string(all.size()) + " " + base::to_hex(base::crypto::blake3::hash(bytes));
}

// Starts a sync with `peers` and waits for the end of the exchange it dialled on `events`: "ok <entries received>" or "err <why>".
std::string sync_with(testing::DocsNode& node, const Doc& doc, LiveEventStream& events,
                      std::vector<pemu_base::EndpointAddr> peers) {
  return node.run([](Doc doc, LiveEventStream& events, std::vector<pemu_base::EndpointAddr> peers)
                      -> asio::awaitable<std::string> {
    auto op = doc.start_sync(std::move(peers));
    auto started = co_await std::move(op);
    if (!started) co_return "err " + started.error().to_string();
    for (;;) {
      auto item = co_await events.next();
      if (!item) co_return std::string("err events ended");
      if (!*item) continue;
      auto* f = std::get_if<engine::live_event::SyncFinished>(&**item);
      // Exchanges the peer dialled are reported too; this one is ours.
      if (f && f->event.origin == engine::SyncOrigin::connect(engine::SyncReason::DirectJoin)) {
        if (!f->event.result) co_return "err " + f->event.result.error();
        co_return "ok " + std::to_string(f->event.result->entries_received);
      }
    }
  }(doc, events, std::move(peers)));
}

// The joining process, answering each command with one line.
class Child : public testing::LineChild {
 public:
  Child(const std::string& ticket, const std::filesystem::path& dir, const std::string& bind)
      : LineChild("ApiChild.Serve", {"DC_API_CHILD=1", "DC_API_TICKET=" + ticket, "DC_API_DIR=" + dir.string(),
                                     "DC_API_BIND=" + bind}) {}
};

class TwoProcessesThroughHandles : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoProcessesThroughHandles, AJoinerReadsTheSharedDocumentAndChangesFlowBothWays) {
  const std::string bind = GetParam();
  if (bind.front() == '[' && !ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  testing::TempDir dir_a, dir_b;
  testing::DocsNode a(dir_a.path(), {.seed = 1, .bind = bind});
  const DocsApi docs = a.api();
  auto id = a.run(docs.create());
  ASSERT_TRUE(id.has_value());
  auto opened = a.run(docs.open(*id));
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  const Doc doc = **opened;
  const AuthorId me = a.run(docs.default_author_id()).value();
  for (int i = 0; i < kEntries; ++i)
    ASSERT_TRUE(a.run(doc.set_bytes(me, vec("a/" + std::to_string(100000 + i)), vec("value " + std::to_string(i)))));
  auto events = a.run(doc.subscribe());
  ASSERT_TRUE(events.has_value());
  auto ticket = a.run(doc.share(ShareMode::Write, AddrInfoOptions::Addresses));
  ASSERT_TRUE(ticket.has_value());
  const std::string created = digest(a, doc);
  ASSERT_EQ(created.substr(0, 4), "500 ");

  Child b(ticket->to_string(), dir_b.path(), bind);
  EXPECT_EQ(b.ask("join"), "ok " + std::to_string(kEntries));
  EXPECT_EQ(b.ask("digest"), created);

  // A change there arrives here: this side syncs with the joiner through its handle.
  ASSERT_EQ(b.ask("write b/change"), "ok");
  const auto b_addr = addr_of_hex(b.ask("addr"));
  ASSERT_TRUE(b_addr.has_value());
  EXPECT_EQ(sync_with(a, doc, *events, {*b_addr}).substr(0, 3), "ok ");
  EXPECT_EQ(b.ask("digest"), digest(a, doc));

  // A change here arrives there.
  ASSERT_TRUE(a.run(doc.set_bytes(me, vec("a/change"), vec("here"))));
  EXPECT_EQ(b.ask("sync").substr(0, 3), "ok ");
  EXPECT_EQ(b.ask("digest"), digest(a, doc));
  EXPECT_EQ(digest(a, doc).substr(0, 4), "502 ");

  EXPECT_EQ(b.ask("quit"), "bye");
  const int status = b.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Loopback, TwoProcessesThroughHandles, ::testing::Values("127.0.0.1:0", "[::1]:0"));

// The joining half: runs only when the test above starts it.
TEST(ApiChild, Serve) {
  if (!std::getenv("DC_API_CHILD")) GTEST_SKIP() << "the two-process test starts this";
  const int cmd = 3, reply = 4;
  auto ticket = DocTicket::parse(std::getenv("DC_API_TICKET"));
  ASSERT_TRUE(ticket.has_value());
  const std::vector<pemu_base::EndpointAddr> sharer = ticket->nodes;
  testing::DocsNode me(std::getenv("DC_API_DIR"), {.seed = 2, .bind = std::getenv("DC_API_BIND")});
  const DocsApi docs = me.api();
  const AuthorId author = me.run(docs.default_author_id()).value();
  std::optional<Doc> doc;
  std::optional<LiveEventStream> events;
  for (;;) {
    const auto line = read_line(cmd);
    if (!line) break;
    if (*line == "join") {
      // Import and subscribe through the handles; the engine dials the sharer.
      auto joined = me.run(docs.import_and_subscribe(*ticket));
      if (!joined) {
        write_line(reply, "err " + joined.error().to_string());
        continue;
      }
      doc.emplace(joined->first);
      events.emplace(std::move(joined->second));
      write_line(reply, me.run([](LiveEventStream& events) -> asio::awaitable<std::string> {
        for (;;) {
          auto item = co_await events.next();
          if (!item) co_return std::string("err events ended");
          if (!*item) continue;
          if (auto* f = std::get_if<engine::live_event::SyncFinished>(&**item))
            co_return !f->event.result ? "err " + f->event.result.error() : "ok " + std::to_string(f->event.result->entries_received);
        }
      }(*events)));
    } else if (*line == "sync" && doc) {
      write_line(reply, sync_with(me, *doc, *events, sharer));
    } else if (*line == "digest" && doc) {
      write_line(reply, digest(me, *doc));
    } else if (line->starts_with("write ") && doc) {
      auto r = me.run(doc->set_bytes(author, vec(line->substr(6)), vec("there")));
      write_line(reply, r ? "ok" : "err " + r.error().to_string());
    } else if (*line == "addr") {
      write_line(reply, addr_hex(me.ep.addr()));
    } else if (*line == "quit") {
      events.reset();
      doc.reset();
      me.stop();
      write_line(reply, "bye");
      break;
    } else {
      write_line(reply, "err unknown command");
    }
  }
}

}  // namespace
}  // namespace pemu::docs::api
