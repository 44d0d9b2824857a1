// Fuzz target: HTTP/1.1 response heads. Whatever parses stays within the input and the 16 KiB cap, and a parsed
// head written again parses to the same status and fields.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pemu_relay/client/http1.hpp"

using namespace pemu::relay::client::http1;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto r = parse_response_head(in);
  if (!r || !*r) {
    // Without a whole head, only a buffer that reached the cap may be refused as too large.
    if (!r && r.error().kind() == HttpErrorKind::HeadTooLarge && size < kMaxHeadLen) std::abort();
    return 0;
  }
  const auto& p = **r;
  if (p.consumed == 0 || p.consumed > size || p.consumed > kMaxHeadLen) std::abort();
  if (p.head.status < 100 || p.head.status > 999) std::abort();
  for (const auto& f : p.head.headers.fields)
    if (!valid_header_name(f.name) || !valid_header_value(f.value)) std::abort();
  auto text = p.head.encode();
  if (!text) {
    // Writing may only refuse a head that no longer fits once normalised to CRLF line ends.
    if (text.error().kind() != HttpErrorKind::HeadTooLarge) std::abort();
    return 0;
  }
  auto again = parse_response_head(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!again || !*again) std::abort();
  if ((*again)->head.status != p.head.status || (*again)->head.headers.fields != p.head.headers.fields) std::abort();
  if ((*again)->consumed != text->size()) std::abort();
  return 0;
}
