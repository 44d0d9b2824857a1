// Download policies: which received entries' content a device fetches, decided on the entry's key.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.hpp"
#include "pemu_docs/sync.hpp"

namespace pemu::docs::store {

// A test on an entry's key: Prefix [0] or Exact [1], each over a byte string.
class FilterKind {
 public:
  enum class Kind : uint8_t { Prefix = 0, Exact = 1 };
  static FilterKind prefix(std::vector<uint8_t> bytes) { return FilterKind(Kind::Prefix, std::move(bytes)); }
  static FilterKind exact(std::vector<uint8_t> bytes) { return FilterKind(Kind::Exact, std::move(bytes)); }

  Kind kind() const { return kind_; }
  std::span<const uint8_t> bytes() const { return *bytes_; }
  bool matches(std::span<const uint8_t> key) const;
  // "Prefix(\"tmp/\")", non-printable bytes escaped.
  std::string debug() const;
  void encode(base::codec::Writer& w) const;
  static base::codec::Result<FilterKind> decode(base::codec::Reader& r);
  friend bool operator==(const FilterKind& a, const FilterKind& b) {
    return a.kind_ == b.kind_ && *a.bytes_ == *b.bytes_;
  }

 private:
  FilterKind(Kind k, std::vector<uint8_t> b)
      : kind_(k), bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(b))) {}
  Kind kind_;
  // Immutable and shared between copies.
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// NothingExcept [0]: only what a filter matches; EverythingExcept [1]: all but what a filter matches.
class DownloadPolicy {
 public:
  enum class Kind : uint8_t { NothingExcept = 0, EverythingExcept = 1 };
  // EverythingExcept with no filters: downloads everything.
  DownloadPolicy() = default;
  static DownloadPolicy nothing_except(std::vector<FilterKind> f) { return DownloadPolicy(Kind::NothingExcept, std::move(f)); }
  static DownloadPolicy everything_except(std::vector<FilterKind> f) {
    return DownloadPolicy(Kind::EverythingExcept, std::move(f));
  }

  Kind kind() const { return kind_; }
  const std::vector<FilterKind>& filters() const { return filters_; }
  // Whether the entry's content is to be downloaded; the first matching filter decides.
  bool matches(const Entry& entry) const;
  std::string debug() const;
  void encode(base::codec::Writer& w) const;
  // Bytes after the policy are left unread.
  static base::codec::Result<DownloadPolicy> decode(base::codec::Reader& r);
  friend bool operator==(const DownloadPolicy&, const DownloadPolicy&) = default;

 private:
  DownloadPolicy(Kind k, std::vector<FilterKind> f) : kind_(k), filters_(std::move(f)) {}
  Kind kind_ = Kind::EverythingExcept;
  std::vector<FilterKind> filters_;
};

}  // namespace pemu::docs::store
