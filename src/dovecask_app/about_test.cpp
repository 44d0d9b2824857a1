// The start-up text says what the build holds, as README.md's "What works today" lists it, and what it lacks.
#include "dovecask_app/about.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

namespace dovecask::app {
namespace {

// Holds the start-up text to README.md by plain substring search. Two README sections and the
// banner are lower-cased, then fixed phrases are looked up in them, and the banner's line count
// and widths are bounded. The cast to unsigned char matters because std::tolower is undefined for
// most negative values, which non-ASCII bytes become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An unreadable file and an absent heading both give an empty string, which the test's first
// assertions turn into a failure.
std::string readme_section(const std::string& heading) {
  std::ifstream in(std::string(DC_SOURCE_DIR) + "/README.md");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const auto start = text.find("## " + heading);
  if (start == std::string::npos) return {};
  // Only a level-two heading ends the section: "### " lines stay inside it, and the last section
  // runs to the end of the file.
  const auto end = text.find("\n## ", start + 3);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Banner, NamesWhatTheBuildHoldsAndNothingMore) {
  const std::string works = lower(readme_section("What works today"));
  const std::string missing = lower(readme_section("What it does not do yet"));
  ASSERT_FALSE(works.empty());
  ASSERT_FALSE(missing.empty());
  const std::string banner = lower(dovecask::app::banner());
  // Each part the banner names, and the words that back it in README.md.
  struct Part {
    const char* in_banner;
    // Written in lower case like the text searched; the asterisks match the README's bold markers,
    // so removing the bold there fails the test.
    const char* in_readme;
  };
  const Part parts[] = {
      {"cryptography", "**vault cryptography**"}, {"encrypted files", "**vault files**"},
      {"database engine", "**database engine**"},  {"hash trees", "**hash trees**"},
      {"blob store", "**blob store**"},            {"client", "**blob client**"},
      {"document store", "**document store**"},    {"between two processes", "between two processes"},
      {"quic endpoint", "**endpoint**"},           {"direct or through a relay", "through a relay"},
      {"async run-time kit", "async run-time kit"},    {"the window opens", "**the window shell**"},
  };
  for (const auto& p : parts) {
    SCOPED_TRACE(p.in_banner);
    EXPECT_NE(banner.find(p.in_banner), std::string::npos);
    EXPECT_NE(works.find(p.in_readme), std::string::npos);
  }
  // What is missing is said as missing.
  for (const char* lack : {"commands behind the page are not built yet", "live sync engine runs in the tests only",
                           "no pairing"}) {
    SCOPED_TRACE(lack);
    EXPECT_NE(banner.find(lack), std::string::npos);
  }
  for (const char* lack : {"no commands behind the window", "live sync engine runs in the tests only",
                           "no hole punching through routers that change ports",
                           "no pairing"})
    EXPECT_NE(missing.find(lack), std::string::npos) << lack;
  // A few short lines.
  std::istringstream lines{std::string(dovecask::app::banner())};
  // getline yields no extra line after the final newline, so today's banner counts exactly 8 and
  // one more line fails.
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_LE(line.size(), 120u) << line;
  EXPECT_LE(n, 8u);
}

}  // namespace
}  // namespace dovecask::app
