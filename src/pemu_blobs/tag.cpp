// Tag names and temporary tags.
#include "pemu_blobs/tag.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace pemu::blobs {

// Turns tag names into text and decodes them, and moves or ends the hold a TempTag has on a value.
// Both text forms work on raw bytes, so a name that is not UTF-8 can still be shown. A hold lives
// in the weak release link: moving a TempTag empties the source's link, so one hold is released at
// most once.
std::string Tag::to_string() const {
  if (base::is_valid_utf8(*bytes_)) return "\"" + *bytes_ + "\"";
  return base::to_hex(bytes());
}

std::string Tag::debug() const {
  std::string s = "Tag(b\"";
  for (unsigned char c : *bytes_) {
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7f)
          s += static_cast<char>(c);
        else
          s += fmt::format("\\x{:02x}", c);
    }
  }
  return s + "\")";
}

base::codec::Result<Tag> Tag::decode(base::codec::Reader& r) {
  auto b = r.bytes();
  if (!b) return std::unexpected(b.error());
  return from_bytes(*b);
}

TempTag& TempTag::operator=(TempTag&& o) noexcept {
  if (this != &o) {
    // The old hold goes first, while inner_ still names its value; after the next line on_drop
    // would get the wrong one.
    release();
    inner_ = o.inner_;
    release_ = std::exchange(o.release_, {});
  }
  return *this;
}

void TempTag::release() {
  if (auto target = release_.lock()) target->on_drop(inner_);
  release_.reset();
}

}  // namespace pemu::blobs
