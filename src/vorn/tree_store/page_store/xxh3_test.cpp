// XXH3-128 against xxhsum: a golden file made with `xxhsum -H2`, and a live run of xxhsum on a few inputs.
#include "vorn/tree_store/page_store/xxh3.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vorn::tree_store::page_store {
namespace {

// The inputs of the golden file are prefixes of this pattern.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 31) ^ (i >> 7));
  return out;
}

// xxhsum prints the canonical big-endian form: the high half, then the low half.
std::string canonical_hex(u128 v) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(v >> 64),
                static_cast<unsigned long long>(v));
  return buf;
}

TEST(Xxh3, MatchesGoldenFile) {
  std::ifstream in(std::string(DC_TESTDATA_DIR) + "/xxh3_128_golden.txt");
  ASSERT_TRUE(in) << "missing golden file";
  const std::vector<uint8_t> data = pattern(1048579);
  size_t checked = 0;
  size_t len;
  std::string hex;
  while (in >> len >> hex) {
    ASSERT_LE(len, data.size());
    EXPECT_EQ(canonical_hex(hash128_with_seed(std::span(data).first(len), 0)), hex) << "length " << len;
    ++checked;
  }
  EXPECT_EQ(checked, 2004u);  // 0..=2000 and three large inputs
}

TEST(Xxh3, EdgeLengthsAgainstLiveXxhsum) {
  char dir[] = "/tmp/vorn_xxh3_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::vector<uint8_t> data = pattern(5000);
  for (size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 4096, 4999}) {
    const std::string path = std::string(dir) + "/in.bin";
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(len));
    }
    FILE* p = popen(("xxhsum -H2 " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr) << "xxhsum produced nothing";
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(canonical_hex(hash128_with_seed(std::span(data).first(len), 0)), std::string(line, 32))
        << "length " << len;
    std::remove(path.c_str());
  }
  rmdir(dir);
}

TEST(Xxh3, KnownValuesAndStoredForm) {
  const std::string abc = "abc";
  const u128 h = hash128_with_seed({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}, 0);
  EXPECT_EQ(canonical_hex(h), "06b05ab6733a618578af5f94892f3950");
  EXPECT_EQ(canonical_hex(hash128_with_seed({}, 0)), "99aa06d3014798d86001c324468d497f");
  // Stored little-endian, low 64 bits first: the reverse of the canonical bytes.
  const auto le = u128_to_le_bytes(h);
  const uint8_t want[16] = {0x50, 0x39, 0x2f, 0x89, 0x94, 0x5f, 0xaf, 0x78,
                            0x85, 0x61, 0x3a, 0x73, 0xb6, 0x5a, 0xb0, 0x06};
  EXPECT_EQ(std::vector<uint8_t>(le.begin(), le.end()), std::vector<uint8_t>(want, want + 16));
  EXPECT_EQ(u128_from_le_bytes(le), h);
}

TEST(Xxh3, SeedChangesTheHash) {
  const auto data = pattern(4096);
  EXPECT_NE(hash128_with_seed(data, 0), hash128_with_seed(data, 1));
}

}  // namespace
}  // namespace vorn::tree_store::page_store
