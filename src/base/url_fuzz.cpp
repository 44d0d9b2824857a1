// Fuzz target: URL parsing. A parsed URL's serialisation parses again to the same serialisation and parts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = base::url::Url::parse(text);
  if (!url) return 0;
  auto again = base::url::Url::parse(url->href());
  if (!again || again->href() != url->href() || again->host() != url->host() || again->port() != url->port() ||
      again->pathname() != url->pathname() || again->query() != url->query() || again->fragment() != url->fragment())
    std::abort();
  if (url->is_special() && (!url->host() || url->host()->kind == base::url::HostKind::Empty)) std::abort();
  return 0;
}
