// Test support for endpoint and router tests: bound endpoints on loopback, hooks and handlers that count, and
// the few conversations the tests hold.
#pragma once

#include "base/async/runtime.hpp"
#include "pemu/address_lookup/lookup.hpp"
#include "pemu/endpoint/builder.hpp"
#include "pemu/protocol/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace pemu::test_support {

pemu_base::SecretKey key(std::uint8_t seed);
bool ipv6_loopback_available();

struct EndpointFixture : ::testing::Test {
  EndpointFixture();
  ~EndpointFixture() override;
  // An endpoint with key(seed) and one socket on `addr`, after `customise` changed its builder.
  Endpoint bind(std::uint8_t seed, std::function<Builder(Builder)> customise = {}, const std::string& addr = "127.0.0.1:0");
  void close(const Endpoint& ep);
  std::unique_ptr<base::async::Runtime> rt;
};

class CountingHook final : public EndpointHooks {
 public:
  explicit CountingHook(BeforeConnectOutcome before, AfterHandshakeOutcome after = AfterHandshakeOutcome::accept())
      : before_(before), after_(std::move(after)) {}
  std::string debug() const override { return "CountingHook"; }
  asio::awaitable<BeforeConnectOutcome> before_connect(const pemu_base::EndpointAddr&,
                                                       std::span<const std::uint8_t>) const override;
  asio::awaitable<AfterHandshakeOutcome> after_handshake(const Connection&) const override;
  mutable std::atomic<int> before_calls{0};
  mutable std::atomic<int> after_calls{0};

 private:
  BeforeConnectOutcome before_;
  AfterHandshakeOutcome after_;
};

// Echoes one byte on the first stream, then serves until the peer closes. Counts what the router asked of it.
class EchoHandler : public ProtocolHandler {
 public:
  std::string debug() const override { return "EchoHandler"; }
  asio::awaitable<std::expected<void, AcceptError>> accept(Connection conn) const override;
  asio::awaitable<void> shutdown() const override;
  mutable std::atomic<int> accepted{0};
  mutable std::atomic<int> serving{0};
  mutable std::atomic<int> shutdowns{0};
  mutable std::atomic<int> serving_at_shutdown{-1};
};

// A lookup whose answer never comes.
class SilentLookup final : public address_lookup::AddressLookup {
 public:
  std::string debug() const override { return "SilentLookup"; }
  std::unique_ptr<address_lookup::LookupSource> resolve(const pemu_base::PublicKey&) override;
};

class FailingLookupBuilder final : public AddressLookupBuilder {
 public:
  std::string debug() const override { return "FailingLookupBuilder"; }
  std::expected<std::shared_ptr<address_lookup::AddressLookup>, address_lookup::AddressLookupBuilderError>
  into_address_lookup(
      const Endpoint&) override {
    return std::unexpected(address_lookup::AddressLookupBuilderError::user("failing", base::AnyError("no service today")));
  }
};

// Connects and waits for the connection's end: the connection error the peer closed it with (from the failed
// connect or from the established connection).
std::optional<quic::ConnectionError> peer_close(base::async::Runtime& rt, const Endpoint& from,
                                                const pemu_base::EndpointAddr& to, std::string_view alpn);

// Connects, sends `byte` on a new stream and reads it back.
asio::awaitable<std::expected<std::uint8_t, std::string>> echo_once(Endpoint from, pemu_base::EndpointAddr to,
                                                                    std::string alpn, std::uint8_t byte);

}  // namespace pemu::test_support
