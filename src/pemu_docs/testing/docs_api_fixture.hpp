// The documents interface's test fixture: a device's documents side (testing::DocsNode) in a temporary directory,
// and the helpers its tests share (draining streams, creating a document, calling the request actor).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu_docs/api/client.hpp"
#include "pemu_docs/testing/docs_node.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::api::api_test {

using spdlog::level::level_enum;

// Gives the documents tests their shared helpers and a fixture that starts a fresh node in a
// temporary directory for each test. The fixture's calls hand a coroutine to the node's run time
// and block the test thread until it has finished. Streams are collected whole with their errors
// in place, so a test can check items and failures together.
inline std::vector<uint8_t> vec(std::string_view s) { return testing::bytes(s); }

// Finishes only when the channel reports its end, so a sender that stays open keeps the caller
// waiting.
template <class T>
asio::awaitable<std::vector<Result<T>>> drain(base::async::Receiver<Result<T>> rx) {
  std::vector<Result<T>> out;
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

inline asio::awaitable<std::vector<Result<Entry>>> drain_entries(EntryStream s) {
  std::vector<Result<Entry>> out;
  for (;;) {
    auto item = co_await s.next();
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

// A created, open document.
inline asio::awaitable<Doc> create_doc(DocsApi api) {
  auto id = co_await api.create();
  EXPECT_TRUE(id.has_value());
  auto doc = co_await api.open(*id);
  EXPECT_TRUE(doc.has_value() && doc->has_value());
  // open yields an optional inside a result, so both layers are taken off here.
  co_return std::move(**doc);
}

// options() is called in SetUp, when the object is fully built, so an override in a derived
// fixture takes effect.
class DocsApiTest : public ::testing::Test {
 protected:
  void SetUp() override { node.emplace(dir.path(), options()); }
  void TearDown() override { node.reset(); }
  virtual testing::DocsNodeOptions options() { return {}; }

  template <class T>
  T run(asio::awaitable<T> t) {
    return node->run(std::move(t));
  }
  DocsApi api() { return node->api(); }
  template <class Req>
  Result<typename Req::Response> call(Req r) {
    return run(rpc(api().client(), std::move(r)));
  }
  Doc create() { return run(create_doc(api())); }
  AuthorId default_author() {
    auto a = run(api().default_author_id());
    EXPECT_TRUE(a.has_value());
    return *a;
  }
  size_t logged(level_enum level, std::string_view needle) { return node->sink->count(level, needle); }

  // Declared before node and so destroyed after it: the store files keep their directory while the
  // node shuts down.
  testing::TempDir dir;
  std::optional<testing::DocsNode> node;
};

inline std::string chain(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }
template <class T>
Result<void> as_void(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace pemu::docs::api::api_test
