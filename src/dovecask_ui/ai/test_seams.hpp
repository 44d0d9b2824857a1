// Test builds only (DC_TEST_SEAMS): one extra trust root for the assistant's TLS connections and other base URLs
// for the two cloud providers, so that tests can aim them at a fake server of the test CA.
#pragma once

#ifdef DC_TEST_SEAMS

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovecask::ui::ai::test_seams {

void set_extra_root(std::vector<std::uint8_t> der);
std::vector<std::vector<std::uint8_t>> extra_roots();
// "https://host:port" without a trailing slash; empty: the real one.
void set_cloud_bases(std::string openai, std::string anthropic);
std::optional<std::string> openai_base();
std::optional<std::string> anthropic_base();
void reset();

}  // namespace dovecask::ui::ai::test_seams

#endif
