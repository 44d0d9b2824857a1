// Endpoint data: repeat-free address lists, user data, filters.
#include "pemu_base/endpoint_data.hpp"

#include <set>

#include "base/text.hpp"

namespace pemu_base {

namespace {

// Keeps the first occurrence of each address, in order.
void drop_repeats(std::vector<TransportAddr>& addrs) {
  // The lambda below holds this set by reference, so copies the algorithm may make of its
  // predicate still share one record of what was seen.
  std::set<TransportAddr> seen;
  std::erase_if(addrs, [&](const TransportAddr& a) { return !seen.insert(a).second; });
}

}  // namespace

std::string_view describe(UserDataErrorKind kind) {
  switch (kind) {
    case UserDataErrorKind::TooLong: return "user data is longer than 245 bytes";
    case UserDataErrorKind::InvalidUtf8: return "user data is not valid UTF-8";
  }
  // Reached only when kind holds a value that is neither enumerator.
  return "invalid user data";
}

std::expected<UserData, UserDataError> UserData::try_from(std::string text) {
  // Size is counted in bytes and checked first, so a text that is both too long and malformed
  // reports TooLong.
  if (text.size() > kMaxLen) return std::unexpected(UserDataError::TooLong);
  if (!base::is_valid_utf8(text)) return std::unexpected(UserDataError::InvalidUtf8);
  return UserData(std::move(text));
}

AddrFilter AddrFilter::relay_only() {
  // It answers with a list even when nothing matches, so a list without relays becomes empty
  // instead of being kept whole.
  return AddrFilter([](std::span<const TransportAddr> addrs) -> std::optional<std::vector<TransportAddr>> {
    std::vector<TransportAddr> out;
    for (const auto& a : addrs)
      if (a.relay()) out.push_back(a);
    return out;
  });
}

EndpointData::EndpointData(std::vector<TransportAddr> addrs) : addrs_(std::move(addrs)) { drop_repeats(addrs_); }

void EndpointData::add_addrs(std::span<const TransportAddr> addrs) {
  drop_repeats(addrs_);
  // Seeding the set with the current list lets one insert catch both kinds of repeat: {a, b} plus
  // {b, c, c, d} skips b and the second c, giving {a, b, c, d}.
  std::set<TransportAddr> seen(addrs_.begin(), addrs_.end());
  for (const auto& a : addrs)
    if (seen.insert(a).second) addrs_.push_back(a);
}

FilteredEndpointData EndpointData::apply_filter(const AddrFilter& filter) const {
  // A borrowed result is a pointer to this object, so it must not outlive it.
  if (filter.is_identity()) return FilteredEndpointData(this);
  // The identity case has returned, so fn_ is not null here.
  auto replaced = (*filter.fn_)(addrs_);
  if (!replaced) return FilteredEndpointData(this);
  // The constructor drops repeats the filter may have introduced, but leaves the user data empty,
  // hence the copy that follows.
  EndpointData out(std::move(*replaced));
  out.user_data_ = user_data_;
  return FilteredEndpointData(std::move(out));
}

std::string EndpointData::debug() const {
  std::string out = "EndpointData { addrs: [";
  for (size_t i = 0; i < addrs_.size(); ++i) out += (i ? ", " : "") + addrs_[i].debug();
  out += "], user_data: ";
  out += user_data_ ? "Some(UserData(\"" + user_data_->as_str() + "\"))" : "None";
  return out + " }";
}

EndpointInfo EndpointInfo::from_endpoint_addr(const EndpointAddr& addr) {
  return EndpointInfo{addr.id(), EndpointData(std::vector<TransportAddr>(addr.addrs().begin(), addr.addrs().end()))};
}

EndpointAddr EndpointInfo::into_endpoint_addr() const { return EndpointAddr(endpoint_id, data.addrs()); }

std::string EndpointInfo::debug() const {
  return "EndpointInfo { endpoint_id: " + endpoint_id.debug() + ", data: " + data.debug() + " }";
}

}  // namespace pemu_base
