// The builder's port-mapping setting: off by default (no preset turns it on), set and cleared by its setter.
#include "pemu/endpoint/builder.hpp"

#include <gtest/gtest.h>

namespace pemu {
namespace {

TEST(BuilderPortMapping, OffByDefaultAndInEveryPresetSetAndClearedByItsSetter) {
  EXPECT_EQ(Builder::empty().port_mapping_config(), std::nullopt);
  EXPECT_EQ(Minimal{}.apply(Builder::empty()).port_mapping_config(), std::nullopt);
  const port_mapping::Config cases[] = {
      {.enable_upnp = true, .enable_nat_pmp = true},
      {.enable_upnp = false, .enable_nat_pmp = true},
      {.enable_upnp = true, .enable_nat_pmp = false},
  };
  for (const auto& c : cases) {
    auto b = Builder::empty().port_mapping(c);
    EXPECT_EQ(b.port_mapping_config(), c);
    // A preset leaves it as it was.
    b = Minimal{}.apply(std::move(b));
    EXPECT_EQ(b.port_mapping_config(), c);
    EXPECT_EQ(std::move(b).port_mapping(std::nullopt).port_mapping_config(), std::nullopt);
  }
}

}  // namespace
}  // namespace pemu
