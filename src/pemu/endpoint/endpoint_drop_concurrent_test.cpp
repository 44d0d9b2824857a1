// Dropping an endpoint that was never closed: the abort lines, and nothing of the socket left running; after a
// close, a drop logs nothing.
#include "pemu/endpoint/builder.hpp"

#include "pemu/testing/endpoint_support.hpp"
#include "pemu/testing/log_capture.hpp"

#include <gtest/gtest.h>

namespace pemu {
namespace {

using namespace pemu::test_support;

TEST_F(EndpointFixture, ADropWithoutCloseAbortsAndADropAfterCloseLogsNothing) {
  {
    pemu::testing::LogCapture logs({"pemu::endpoint", "pemu::socket"});
    std::optional<Endpoint> ep(bind(81));
    ep.reset();
    EXPECT_EQ(logs.count("Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.",
                         spdlog::level::err),
              1u);
    const long aborting = logs.index_of("socket aborting...");
    const long closed = logs.index_of("socket closed");
    EXPECT_GE(aborting, 0);
    EXPECT_GT(closed, aborting);
  }
  {
    Endpoint ep = bind(82);
    close(ep);
    EXPECT_EQ(ep.live_tasks(), 0u);
    pemu::testing::LogCapture logs({"pemu::endpoint", "pemu::socket"});
    { Endpoint gone = std::move(ep); }
    EXPECT_EQ(logs.count("Endpoint dropped"), 0u);
    EXPECT_EQ(logs.count("socket aborting..."), 0u);
  }
}

TEST_F(EndpointFixture, TwoConcurrentClosesTheSecondReturnsAtOnce) {
  Endpoint ep = bind(83);
  auto first = rt->handle().spawn(ep.close());
  rt->block_on(ep.close());  // returns at once if the first has begun; else it is the one that closes
  (void)rt->block_on(first.join());
  EXPECT_TRUE(ep.is_closed());
  EXPECT_EQ(ep.live_tasks(), 0u);
}

TEST_F(EndpointFixture, CloseAfterCloseReturnsAtOnceAndLogsNothing) {
  Endpoint ep = bind(84);
  {
    pemu::testing::LogCapture logs({"pemu::endpoint", "pemu::socket"});
    close(ep);
    EXPECT_EQ(logs.count("socket closing..."), 1u);
    EXPECT_EQ(logs.count("wait_all_draining done"), 1u);
    EXPECT_EQ(logs.count("socket closed"), 1u);
    EXPECT_LT(logs.index_of("socket closing..."), logs.index_of("socket closed"));
  }
  pemu::testing::LogCapture logs({"pemu::endpoint", "pemu::socket"});
  close(ep);
  EXPECT_EQ(logs.count("socket closing..."), 0u);
  EXPECT_EQ(logs.count("socket closed"), 0u);
  EXPECT_TRUE(ep.is_closed());
}

}  // namespace
}  // namespace pemu
