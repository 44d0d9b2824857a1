// Download policies.
#include "pemu_docs/store/download_policy.hpp"

#include <algorithm>
#include <cstdio>

namespace pemu::docs::store {

// Decides from an entry's key whether its content is downloaded, and turns policies into bytes and
// back. A policy asks its filters for a hit and then applies its own kind to the answer, so a
// filter knows nothing of inclusion or exclusion. Encoding and decoding mirror each other: policy
// kind, filter count, then for each filter its kind and byte string.
bool FilterKind::matches(std::span<const uint8_t> key) const {
  const auto& b = *bytes_;
  if (kind_ == Kind::Exact) return std::ranges::equal(key, b);
  // The size test has to come first, since taking more bytes than the key holds is undefined. An
  // empty prefix matches every key.
  return key.size() >= b.size() && std::ranges::equal(key.first(b.size()), b);
}

std::string FilterKind::debug() const {
  std::string s = kind_ == Kind::Prefix ? "Prefix(\"" : "Exact(\"";
  for (uint8_t c : *bytes_) {
    // Quotes and backslashes are escaped too, so a quote in a key shows as \x22 and can't end the
    // string early.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      s.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      s += buf;
    }
  }
  return s + "\")";
}

void FilterKind::encode(base::codec::Writer& w) const {
  w.variant(static_cast<uint8_t>(kind_));
  w.bytes(*bytes_);
}

base::codec::Result<FilterKind> FilterKind::decode(base::codec::Reader& r) {
  auto kind = r.variant(2);
  if (!kind) return std::unexpected(kind.error());
  auto bytes = r.bytes();
  if (!bytes) return std::unexpected(bytes.error());
  // The bytes are copied, so the filter doesn't depend on the reader's buffer.
  return FilterKind(static_cast<Kind>(*kind), std::vector<uint8_t>(bytes->begin(), bytes->end()));
}

bool DownloadPolicy::matches(const Entry& entry) const {
  const auto key = entry.key();
  // With no filters there is no hit: NothingExcept then refuses every entry and EverythingExcept
  // admits every one.
  const bool hit = std::ranges::any_of(filters_, [&](const FilterKind& f) { return f.matches(key); });
  return kind_ == Kind::NothingExcept ? hit : !hit;
}

std::string DownloadPolicy::debug() const {
  std::string s = kind_ == Kind::NothingExcept ? "NothingExcept([" : "EverythingExcept([";
  for (size_t i = 0; i < filters_.size(); ++i) s += (i ? ", " : "") + filters_[i].debug();
  return s + "])";
}

void DownloadPolicy::encode(base::codec::Writer& w) const {
  w.variant(static_cast<uint8_t>(kind_));
  w.varint(filters_.size());
  for (const auto& f : filters_) f.encode(w);
}

base::codec::Result<DownloadPolicy> DownloadPolicy::decode(base::codec::Reader& r) {
  auto kind = r.variant(2);
  if (!kind) return std::unexpected(kind.error());
  auto n = r.count(2);
  if (!n) return std::unexpected(n.error());
  std::vector<FilterKind> filters;
  filters.reserve(*n);
  for (size_t i = 0; i < *n; ++i) {
    auto f = FilterKind::decode(r);
    if (!f) return std::unexpected(f.error());
    filters.push_back(std::move(*f));
  }
  return DownloadPolicy(static_cast<Kind>(*kind), std::move(filters));
}

}  // namespace pemu::docs::store
