// One TXT record as a lookup returns it: its character strings as bytes, and its text form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pemu_dns {

// Each invalid UTF-8 sequence replaced by U+FFFD (the maximal-subpart rule of Unicode, as WHATWG decoders do).
std::string utf8_lossy(std::string_view bytes);

struct TxtRecordData {
  std::vector<std::string> strings;  // byte strings, in record order
  // Every string decoded on its own (utf8_lossy), joined without separator.
  std::string text() const;
  friend bool operator==(const TxtRecordData&, const TxtRecordData&) = default;
};

}  // namespace pemu_dns
