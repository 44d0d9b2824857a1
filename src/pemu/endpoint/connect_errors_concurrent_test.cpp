// What a dial that cannot authenticate its remote tells the caller: another key at the address reads as the
// remote's key not matching the endpoint id dialled, and an id that is no usable key as such, each with the
// transport's own error chained beneath.
#include "pemu/endpoint/builder.hpp"

#include "pemu/testing/endpoint_support.hpp"

#include <gtest/gtest.h>

namespace pemu {
namespace {

using namespace pemu::test_support;

TEST_F(EndpointFixture, ADialThatCannotAuthenticateTheRemoteSaysWhy) {
  Endpoint server = bind(60);
  auto handler = std::make_shared<EchoHandler>();
  Router router = Router::builder(server).accept(quic::alpn_bytes("echo/1"), handler).spawn(rt->handle());
  Endpoint client = bind(61);
  const auto at_server = server.addr().ip_addrs().front();

  // The identity element: a curve point, so a valid endpoint id value, but of small order (no key).
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  const auto small_order = pemu_base::PublicKey::from_bytes(identity);
  ASSERT_TRUE(small_order.has_value());

  struct Case {
    const char* what;
    pemu_base::PublicKey dialled;
    ConnectErrorKind outer;
    std::string text;  // the whole chain
  };
  const Case cases[] = {
      {"another endpoint's key at the address", key(62).public_key(), ConnectError::Connecting,
       "The remote's key did not match the endpoint id dialled: transport error 0x12a: ERR_CRYPTO"},
      {"an endpoint id that is no key", *small_order, ConnectError::Connect,
       "The endpoint id dialled is not a valid key: invalid server name"},
  };
  std::vector<ConnectError> errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = rt->block_on(client.connect(pemu_base::EndpointAddr(c.dialled).with_ip_addr(at_server),
                                         quic::alpn_bytes("echo/1")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.outer);
    EXPECT_EQ(r.error().to_string(), c.text);
    errors.push_back(r.error());
  }
  // The typed errors, for callers that branch on them, with the transport's beneath.
  const auto* connecting = errors[0].cause()->find<ConnectingError>();
  ASSERT_NE(connecting, nullptr);
  EXPECT_EQ(*connecting, ConnectingError::RemoteKeyMismatch);
  const auto* alert = connecting->cause()->find<quic::ConnectionError>();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->code, quic::kBadCertificate);
  const auto* opts = errors[1].cause()->find<ConnectWithOptsError>();
  ASSERT_NE(opts, nullptr);
  EXPECT_EQ(*opts, ConnectWithOptsError::InvalidRemoteId);
  const auto* refused = opts->cause()->find<quic::ConnectError>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(*refused, quic::ConnectError::InvalidServerName);

  EXPECT_EQ(handler->accepted.load(), 0);
  EXPECT_TRUE(rt->block_on(router.shutdown()).has_value());
  close(client);
}

}  // namespace
}  // namespace pemu
