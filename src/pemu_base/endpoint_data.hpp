// What address lookups publish and find: EndpointInfo (an endpoint id with its EndpointData: the ways to reach
// it, in arrival order without repeats, and an optional short user text), and the AddrFilter applied before
// publishing.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "pemu_base/endpoint_addr.hpp"
#include "pemu_base/key.hpp"

namespace pemu_base {

enum class UserDataErrorKind { TooLong, InvalidUtf8 };
std::string_view describe(UserDataErrorKind kind);
struct UserDataError : base::Error<UserDataErrorKind> {
  using Error::Error;
  using enum UserDataErrorKind;
};

// A UTF-8 text of at most 245 bytes: with "user-data=" in front it fits one 255-byte TXT string.
class UserData {
 public:
  static constexpr size_t kMaxLen = 245;
  static std::expected<UserData, UserDataError> try_from(std::string text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const UserData&, const UserData&) = default;

 private:
  explicit UserData(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class EndpointData;
class FilteredEndpointData;

// Either the identity (empty, the default) or one shared, immutable function that keeps a list as it is
// (nothing) or answers with a new one. Copies share the function; it may run on any thread.
class AddrFilter {
 public:
  using Fn = std::function<std::optional<std::vector<TransportAddr>>(std::span<const TransportAddr>)>;
  AddrFilter() = default;
  explicit AddrFilter(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}
  // A new list with only the relay addresses, in their order.
  static AddrFilter relay_only();

  bool is_identity() const { return !fn_; }
  // "identity" or "AddrFilter(..)".
  std::string debug() const { return fn_ ? "AddrFilter(..)" : "identity"; }

 private:
  friend class EndpointData;
  std::shared_ptr<const Fn> fn_;
};

class EndpointData {
 public:
  EndpointData() = default;
  // Repeated addresses are dropped, the first occurrence keeping its place; no user data.
  explicit EndpointData(std::vector<TransportAddr> addrs);

  // Drops repeats from the current list, then appends each given address not already in it, in order.
  void add_addrs(std::span<const TransportAddr> addrs);
  void set_user_data(std::optional<UserData> user_data) { user_data_ = std::move(user_data); }

  const std::vector<TransportAddr>& addrs() const { return addrs_; }
  const std::optional<UserData>& user_data() const { return user_data_; }

  // This data itself (borrowed) when the filter is the identity or keeps the list; otherwise a new data with
  // the filter's list (repeats dropped) and a copy of the user data.
  FilteredEndpointData apply_filter(const AddrFilter& filter) const;

  // "EndpointData { addrs: [Ip(..), ..], user_data: Some(UserData(\"..\")) }"
  std::string debug() const;
  friend bool operator==(const EndpointData&, const EndpointData&) = default;

 private:
  std::vector<TransportAddr> addrs_;
  std::optional<UserData> user_data_;
};

// The result of apply_filter: the data it was applied to, borrowed, or a new one.
class FilteredEndpointData {
 public:
  const EndpointData& get() const {
    return std::holds_alternative<EndpointData>(v_) ? std::get<EndpointData>(v_) : *std::get<const EndpointData*>(v_);
  }
  bool is_borrowed() const { return std::holds_alternative<const EndpointData*>(v_); }

 private:
  friend class EndpointData;
  explicit FilteredEndpointData(const EndpointData* d) : v_(d) {}
  explicit FilteredEndpointData(EndpointData d) : v_(std::move(d)) {}
  std::variant<const EndpointData*, EndpointData> v_;
};

struct EndpointInfo {
  EndpointId endpoint_id;
  EndpointData data;

  // The address's id, its transport addresses in the set's order, no user data.
  static EndpointInfo from_endpoint_addr(const EndpointAddr& addr);
  // The same id and the addresses as a set; the user data is dropped.
  EndpointAddr into_endpoint_addr() const;
  // "EndpointInfo { endpoint_id: PublicKey(..), data: EndpointData { .. } }"
  std::string debug() const;
  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

}  // namespace pemu_base
