// The relay map.
#include "pemu_relay/relay_map.hpp"

#include <algorithm>
#include <mutex>

namespace pemu::relay {

// Keeps relay configurations in a map ordered by URL, which the constructor fills and the other
// methods only read. Copies of a RelayMap share that one map and its mutex through a shared
// pointer. Each reader takes the shared lock, so readers do not block one another, and returns
// values or shared pointers that stay valid after the lock is released. The map's debug text is
// built from the debug text of each configuration.
std::string RelayConfig::debug() const {
  std::string out = "RelayConfig { url: " + url.debug() + ", quic: ";
  out += quic ? "Some(RelayQuicConfig { port: " + std::to_string(quic->port) + " })" : "None";
  out += ", " + auth_token_field(auth_token ? &*auth_token : nullptr) + " }";
  return out;
}

RelayMap::RelayMap(std::vector<RelayConfig> configs) : s_(std::make_shared<Shared>()) {
  std::vector<std::shared_ptr<const RelayConfig>> sorted;
  sorted.reserve(configs.size());
  for (auto& c : configs) sorted.push_back(std::make_shared<const RelayConfig>(std::move(c)));
  // Stability matters here: configurations with equal URLs keep the order they were given in, and
  // the loop below relies on that to find the last one.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a->url < b->url; });
  // Of each run of equal URLs keep the last one, which is the last given: the sort is stable.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1]->url == sorted[i]->url) continue;
    // URLs arrive in ascending order without duplicates, so each belongs at the end and the hint
    // makes the insertion amortised constant. No lock is needed, since no other handle on this map
    // exists yet.
    s_->relays.emplace_hint(s_->relays.end(), sorted[i]->url, sorted[i]);
  }
}

std::shared_ptr<const RelayConfig> RelayMap::get(const pemu_base::RelayUrl& url) const {
  std::shared_lock lock(s_->mu);
  auto it = s_->relays.find(url);
  // An unknown URL gives a null pointer, which callers must check before use.
  return it == s_->relays.end() ? nullptr : it->second;
}

bool RelayMap::contains(const pemu_base::RelayUrl& url) const {
  std::shared_lock lock(s_->mu);
  return s_->relays.contains(url);
}

std::size_t RelayMap::len() const {
  std::shared_lock lock(s_->mu);
  return s_->relays.size();
}

std::vector<pemu_base::RelayUrl> RelayMap::urls() const {
  std::shared_lock lock(s_->mu);
  std::vector<pemu_base::RelayUrl> out;
  out.reserve(s_->relays.size());
  for (const auto& [url, _] : s_->relays) out.push_back(url);
  return out;
}

std::vector<std::shared_ptr<const RelayConfig>> RelayMap::relays() const {
  std::shared_lock lock(s_->mu);
  std::vector<std::shared_ptr<const RelayConfig>> out;
  out.reserve(s_->relays.size());
  for (const auto& [_, config] : s_->relays) out.push_back(config);
  return out;
}

std::string RelayMap::debug() const {
  std::shared_lock lock(s_->mu);
  std::string out = "RelayMap { relays: {";
  bool first = true;
  for (const auto& [url, config] : s_->relays) {
    // The separator goes before each entry but the first, so an empty map prints "{}" and no comma
    // trails.
    out += (first ? "" : ", ") + url.debug() + ": " + config->debug();
    first = false;
  }
  return out + "} }";
}

}  // namespace pemu::relay
