// The test DNS server as a program: its ready line, a scripted answer served to the resolver, and its exit when
// its standard input closes.
#include "base/async/testing/async_test_util.hpp"
#include "base/testing/piped_child.hpp"
#include "pemu_dns/resolver.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace pemu_dns {
namespace {

using namespace std::chrono_literals;

// The program sits in the build tree at tools/fixture_dns/, two levels above this test's folder.
std::filesystem::path fp_program() {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  return std::filesystem::path(self).parent_path().parent_path().parent_path() / "tools" / "fixture_dns" /
         "fixture_dns";
}

TEST(FixtureProgram, ServesItsScriptAndExitsWhenStdinCloses) {
  const auto program = fp_program();
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  const auto script = std::filesystem::temp_directory_path() / ("fixture_dns_" + std::to_string(::getpid()));
  {
    std::ofstream out(script);
    out << "# name type answer\n"
           "host.test A records 192.0.2.5 192.0.2.6\n"
           "txt.test TXT records a|b c\n";
  }
  auto child = base::testing::start_piped(program, {"--listen", "127.0.0.1:0", "--script", script.string()});
  ASSERT_TRUE(child.has_value());
  std::FILE* out = child->out;
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "ready port=%u", &port), 1) << line;
  ASSERT_NE(port, 0u);

  auto rt = base::async::testing::make_runtime(1);
  {
    const auto r = DnsResolver::builder()
                       .use_system_config(false)
                       .nameservers({NameserverConfig{pemu_base::SocketAddr::v4_of({127, 0, 0, 1},
                                                                                    static_cast<std::uint16_t>(port))}})
                       .build();
    auto v4 = rt->block_on(r.lookup_ipv4("host.test", 3s));
    ASSERT_TRUE(v4.has_value()) << v4.error().to_string();
    EXPECT_EQ(*v4, (IpAddrs{pemu_base::IpAddr::v4_of({192, 0, 2, 5}), pemu_base::IpAddr::v4_of({192, 0, 2, 6})}));
    auto txt = rt->block_on(r.lookup_txt("txt.test", 3s));
    ASSERT_TRUE(txt.has_value());
    ASSERT_EQ(txt->size(), 2u);
    EXPECT_EQ((*txt)[0].strings, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*txt)[1].text(), "c");
  }
  EXPECT_EQ(child->close_and_wait(), 0);  // stdin closes: the program ends on its own
  std::filesystem::remove(script);
}

}  // namespace
}  // namespace pemu_dns
