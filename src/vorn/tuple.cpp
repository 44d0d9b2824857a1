// Tuple layout, splitting, order and separator.
#include "vorn/tuple.hpp"

namespace vorn {

// Takes encoded tuples apart, puts them together, orders them element by element and builds short
// separators. compare_tuple and tuple_separator both start from split_elements and fall back to
// bytewise order or to `left` when a side does not split. The separator is assembled as slices
// first and turned into bytes by encode_if_shorter only if that saves space. The slices borrow
// their input, which has to outlive them.
std::expected<TupleElements, StorageError> split_elements(std::span<const Width> leading_widths, Bytes tuple) {
  TupleElements out;
  // One slot stays free for the last element, so items[leading] below is in range.
  const size_t leading = std::min(leading_widths.size(), MAX_TUPLE_ELEMENTS - 1);
  std::array<uint64_t, MAX_TUPLE_ELEMENTS> lengths{};
  size_t pos = 0;
  // All prefixes stand before the first element, so this pass leaves `pos` at the start of the
  // element bytes.
  for (size_t i = 0; i < leading; ++i) {
    if (leading_widths[i]) {
      lengths[i] = *leading_widths[i];
      continue;
    }
    auto d = decode_varint_len(tuple.subspan(pos));
    if (!d) return std::unexpected(std::move(d.error()));
    lengths[i] = d->length;
    pos += d->consumed;
  }
  for (size_t i = 0; i < leading; ++i) {
    // Compared by subtraction because `pos` plus a huge length could wrap around.
    if (lengths[i] > tuple.size() - pos)
      return std::unexpected(StorageError::corrupted("Tuple element " + std::to_string(i) + " runs past the end"));
    out.items[i] = tuple.subspan(pos, lengths[i]);
    pos += lengths[i];
  }
  out.items[leading] = tuple.subspan(pos);
  out.count = leading + 1;
  return out;
}

std::vector<uint8_t> serialize_tuple_elements_fixed(std::span<const Bytes> elements) {
  size_t total = 0;
  for (Bytes e : elements) total += e.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  for (Bytes e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

std::expected<std::vector<uint8_t>, StorageError> serialize_tuple_elements_variable(std::span<const Bytes> elements,
                                                                                 std::span<const Width> widths) {
  size_t total = 0;
  for (Bytes e : elements) total += e.size();
  std::vector<uint8_t> out;
  // Five bytes is the longest prefix; the test for empty keeps size() - 1 from wrapping.
  out.reserve(total + 5 * (elements.empty() ? 0 : elements.size() - 1));
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    if (i < widths.size() && widths[i]) continue;
    if (auto ok = encode_varint_len(elements[i].size(), out); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (Bytes e : elements) out.insert(out.end(), e.begin(), e.end());
  return out;
}

Bytes ElementType::smallest_or(Bytes element) const {
  if (auto m = min_encoded_key()) return *m;
  return element;
}

std::optional<KeyBytes> ElementType::between(Bytes a, Bytes b) const {
  KeyBytes s = separator(a, b);
  // A result equal to `a` is no use to tuple_separator: smaller later elements could then put the
  // whole candidate below `left`.
  if (compare(s.bytes(), a) == std::strong_ordering::greater) return s;
  return std::nullopt;
}

namespace {
std::array<Width, MAX_TUPLE_ELEMENTS> leading_widths_of(std::span<const ElementType> types) {
  std::array<Width, MAX_TUPLE_ELEMENTS> w{};
  for (size_t i = 0; i + 1 < types.size() && i < MAX_TUPLE_ELEMENTS; ++i) w[i] = types[i].fixed_width;
  return w;
}
}  // namespace

std::strong_ordering compare_tuple(std::span<const ElementType> types, Bytes a, Bytes b) {
  const auto w = leading_widths_of(types);
  const std::span<const Width> leading(w.data(), types.empty() ? 0 : types.size() - 1);
  auto sa = split_elements(leading, a);
  auto sb = split_elements(leading, b);
  if (!sa || !sb) return compare_bytes(a, b);
  for (size_t i = 0; i < types.size(); ++i) {
    const auto c = types[i].compare((*sa)[i], (*sb)[i]);
    if (c != std::strong_ordering::equal) return c;
  }
  return std::strong_ordering::equal;
}

std::optional<std::vector<uint8_t>> encode_if_shorter(std::span<const ElementType> types,
                                                      std::span<const Bytes> candidate, Bytes left) {
  std::vector<uint8_t> out;
  out.reserve(left.size());
  for (size_t i = 0; i + 1 < candidate.size(); ++i) {
    if (i < types.size() && types[i].fixed_width) continue;
    // A length the varint cannot hold only means that there is no candidate, not an error for the
    // caller.
    if (!encode_varint_len(candidate[i].size(), out)) return std::nullopt;
  }
  uint64_t total = out.size();
  for (Bytes e : candidate) total += e.size();
  // Checked before any element is copied; equal length counts as no gain.
  if (total >= left.size()) return std::nullopt;
  for (Bytes e : candidate) out.insert(out.end(), e.begin(), e.end());
  return out;
}

KeyBytes tuple_separator(std::span<const ElementType> types, Bytes left, Bytes right) {
  const size_t n = std::min(types.size(), MAX_TUPLE_ELEMENTS);
  const auto w = leading_widths_of(types);
  const std::span<const Width> leading(w.data(), n == 0 ? 0 : n - 1);
  auto l = split_elements(leading, left);
  auto r = split_elements(leading, right);
  if (n == 0 || !l || !r) return KeyBytes::borrowed(left);

  // `d` becomes the first element that differs; n means the tuples are equal.
  size_t d = n;
  for (size_t i = 0; i < n; ++i) {
    if (types[i].compare((*l)[i], (*r)[i]) != std::strong_ordering::equal) {
      d = i;
      break;
    }
  }
  if (d == n) return KeyBytes::borrowed(left);

  std::array<Bytes, MAX_TUPLE_ELEMENTS> candidate{};
  for (size_t i = 0; i < d; ++i) candidate[i] = (*l)[i];
  const std::optional<KeyBytes> mid = types[d].between((*l)[d], (*r)[d]);  // keeps built bytes alive
  // With no value strictly between, the element of `right` still sorts above that of `left`, so
  // the later elements are free to shrink.
  candidate[d] = mid ? mid->bytes() : (*r)[d];
  for (size_t i = d + 1; i < n; ++i) candidate[i] = types[i].smallest_or((*r)[i]);

  // The candidate must sort strictly before `right`.
  for (size_t i = 0; i < n; ++i) {
    const auto c = types[i].compare(candidate[i], (*r)[i]);
    if (c == std::strong_ordering::less) break;
    // Taking over elements of `right` can rebuild `right` itself, for example when only the last
    // element differs and nothing lies between; `left` is the answer then.
    if (c == std::strong_ordering::greater || i + 1 == n) return KeyBytes::borrowed(left);
  }

  auto shorter = encode_if_shorter(types.first(n), std::span<const Bytes>(candidate.data(), n), left);
  // Owned, because the slices in `candidate` may point into `mid`, which dies with this call.
  if (shorter) return KeyBytes::owned(std::move(*shorter));
  return KeyBytes::borrowed(left);
}

}  // namespace vorn
