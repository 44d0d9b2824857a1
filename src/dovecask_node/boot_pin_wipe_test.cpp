// A replaced boot PIN leaves no copy behind in freed memory.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/freed_memory_watch.hpp"
#include "dovecask_node/config.hpp"

namespace dovecask::node {
namespace {

TEST(NodeConfigWipeTest, ReplacedAndReleasedPinsAreZeroed) {
  const std::string marker = "pin:739184626153";
  base::testing::FreedMemoryWatch watch({reinterpret_cast<const uint8_t*>(marker.data()), marker.size()});
  {
    std::string first = "pin:73918462";
    first += "6153";  // built at run time so no literal copy of it sits in the program image's heap
    auto c = NodeConfig("/v").with_boot_pin(first);
    base::secure_clear(first);
    c = std::move(c).with_boot_pin("pin:000000");
    auto copy = c.passphrase();
    EXPECT_EQ(copy->view(), "pin:000000");
  }
  watch.stop();
  EXPECT_EQ(watch.hits(), 0u);
}

}  // namespace
}  // namespace dovecask::node
