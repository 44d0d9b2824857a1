// The router's shutdown after a handshake the endpoint refused: an attempt offering no ALPN the endpoint serves
// never opens, so the endpoint's close (and with it the router's shutdown) ends at once, without its bound.
#include "pemu/protocol/router.hpp"

#include "base/testing/eventually.hpp"
#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/log_capture.hpp"

#include <gtest/gtest.h>

namespace pemu {
namespace {

using namespace pemu::test_support;

TEST_F(EndpointFixture, ShutdownAfterARefusedAlpnEnds) {
  pemu::testing::LogCapture logs({"pemu::endpoint"});
  Endpoint server = bind(70);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("docs/1"), handler).spawn(rt->handle());
  Endpoint client = bind(71);
  // The server's receive tasks start with its first receive, on a worker of its own: the count to come back to is
  // taken once they run.
  ASSERT_TRUE(base::testing::eventually([&] { return server.live_tasks() > 0; }));
  const std::size_t before = server.live_tasks();
  auto r = rt->block_on(client.connect(server.addr(), quic::alpn_bytes("other/1")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectError::Connecting);
  // Nothing of the refused attempt stays counted on the server.
  EXPECT_EQ(server.live_tasks(), before);
  ASSERT_TRUE(rt->block_on(router.shutdown()).has_value());
  EXPECT_TRUE(server.is_closed());
  EXPECT_EQ(logs.count("aborting them"), 0u);
  EXPECT_EQ(handler->accepted.load(), 0);
  close(client);
}

}  // namespace
}  // namespace pemu
