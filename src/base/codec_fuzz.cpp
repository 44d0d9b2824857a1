// Fuzz target: the compact decoder driven by a read script taken from the input; whatever decodes is written
// again and must decode to the same values.
#include "base/codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

namespace {

// A fixed four-byte array is told apart from a counted byte string by its step in the script.
using Item = std::variant<std::uint64_t, std::vector<std::uint8_t>, bool>;

// Reads up to 64 fields in the order the script's bit pairs say; stops at the first error.
std::vector<Item> decode(std::uint8_t script, std::span<const std::uint8_t> in) {
  base::codec::Reader r(in);
  std::vector<Item> items;
  for (int step = 0; step < 64 && !r.empty(); ++step) {
    switch ((script >> (step % 4 * 2)) & 3) {
      case 0: {
        auto v = r.varint();
        if (!v) return items;
        items.emplace_back(*v);
        break;
      }
      case 1: {
        auto b = r.bytes(1024);
        if (!b) return items;
        if (b->size() > 1024) std::abort();
        items.emplace_back(std::vector<std::uint8_t>(b->begin(), b->end()));
        break;
      }
      case 2: {
        auto a = r.array<4>();
        if (!a) return items;
        items.emplace_back(std::vector<std::uint8_t>(a->begin(), a->end()));
        break;
      }
      default: {
        auto f = r.boolean();
        if (!f) return items;
        items.emplace_back(*f);
        break;
      }
    }
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t script = data[0];
  {
    // A sequence count is never beyond what the rest of the input can hold.
    base::codec::Reader r(std::span<const std::uint8_t>(data + 1, size - 1));
    const std::size_t min_size = 1 + script % 40;
    if (auto n = r.count(min_size); n && *n > r.remaining() / min_size) std::abort();
  }
  const std::vector<Item> items = decode(script, std::span<const std::uint8_t>(data + 1, size - 1));

  base::codec::Writer w;
  std::size_t step = 0;
  auto write_bytes = [&](base::codec::Writer& out, const std::vector<std::uint8_t>& b) {
    if (((script >> (step % 4 * 2)) & 3) == 2) out.raw(b);
    else out.bytes(b);
  };
  for (const Item& item : items) {
    if (const auto* v = std::get_if<std::uint64_t>(&item)) w.varint(*v);
    else if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&item)) write_bytes(w, *b);
    else w.boolean(std::get<bool>(item));
    ++step;
  }
  const std::vector<std::uint8_t> encoded = w.take();
  if (decode(script, encoded) != items) std::abort();
  return 0;
}
