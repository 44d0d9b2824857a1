// Temp-tag scopes and their counters.
#include "pemu_blobs/store/fs/temp_tags.hpp"

#include <cstdlib>
#include <random>

#include "base/endian.hpp"
#include "pemu_blobs/store/fs/log.hpp"

namespace pemu::blobs::store::fs {

namespace {

// The static is initialised once, even with several threads, so all hashers in the process share
// one seed.
uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

// Indexes a two-element array, so the format's value must be 0 or 1.
size_t index_of(BlobFormat f) { return static_cast<size_t>(f); }

}  // namespace

SeededHashHasher::SeededHashHasher() : seed(process_seed()) {}

size_t SeededHashHasher::operator()(const Hash& h) const noexcept {
  // The hash is already uniform; mixing in the seed with a multiply keeps bucket order unpredictable.
  uint64_t x = base::endian::load_le<uint64_t>(h.bytes().data()) ^ seed;
  // The multiply carries low bits upwards; the fold below brings the high half back into the low
  // bits.
  x *= 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(x ^ (x >> 32));
}

void TempCounterMap::inc(const HashAndFormat& value) {
  // A new hash starts with both counters at zero, and the increment below restores the invariant.
  auto& c = counters_[value.hash];
  auto& n = c[index_of(value.format)];
  if (n == UINT64_MAX) std::abort();  // a count this large is a leak in the store itself
  ++n;
}

// True means only that the hash has an entry: dropping Raw on a hash held just as HashSeq changes
// nothing and still returns true.
bool TempCounterMap::dec(const HashAndFormat& value) {
  auto it = counters_.find(value.hash);
  if (it == counters_.end()) return false;
  auto& n = it->second[index_of(value.format)];
  if (n > 0) --n;
  if (it->second[0] == 0 && it->second[1] == 0) counters_.erase(it);
  return true;
}

std::vector<HashAndFormat> TempCounterMap::to_vec() const {
  std::vector<HashAndFormat> out;
  for (const auto& [hash, c] : counters_) {
    if (c[0] != 0) out.push_back(HashAndFormat::raw(hash));
    if (c[1] != 0) out.push_back(HashAndFormat::hash_seq(hash));
  }
  return out;
}

void TempTagScope::on_create(const HashAndFormat& value) {
  log()->trace("Creating temp tag {}", value.debug());
  std::lock_guard l(mu_);
  map_.inc(value);
}

void TempTagScope::on_drop(const HashAndFormat& value) {
  log()->trace("Dropping temp tag {}", value.debug());
  // Carried out of the block so that the warning is logged after the lock is released.
  bool found;
  {
    std::lock_guard l(mu_);
    found = map_.dec(value);
  }
  if (!found) log()->warn("Decrementing non-existent temp tag");
}

std::vector<HashAndFormat> TempTagScope::list() const {
  std::lock_guard l(mu_);
  return map_.to_vec();
}

// Must not be called with mu_ held, because list() locks it.
std::string TempTagScope::debug() const {
  std::string out = "TempTagScope(";
  bool first = true;
  for (const auto& v : list()) {
    if (!first) out += ", ";
    out += v.debug();
    first = false;
  }
  return out + ")";
}

TempTag TempTags::create(api::proto::Scope scope, const HashAndFormat& value) {
  auto& slot = scopes_[scope];
  if (!slot) slot = std::make_shared<TempTagScope>();
  slot->on_create(value);
  // The tag holds its scope weakly, so outstanding tags do not keep an ended scope alive.
  return TempTag(value, std::weak_ptr<TagDrop>(std::static_pointer_cast<TagDrop>(slot)));
}

std::pair<api::proto::Scope, std::shared_ptr<TempTagScope>> TempTags::create_scope() {
  ++next_scope_;
  const api::proto::Scope id{next_scope_};
  auto& slot = scopes_[id];
  // create() may already have made a scope with this number; it is then reused with its counts.
  if (!slot) slot = std::make_shared<TempTagScope>();
  return {id, slot};
}

void TempTags::end_scope(api::proto::Scope scope) { scopes_.erase(scope); }

std::vector<HashAndFormat> TempTags::list() const {
  std::vector<HashAndFormat> out;
  // Each scope is locked in turn, so drops on other threads can fall between two scopes' parts.
  for (const auto& [id, scope] : scopes_) {
    auto part = scope->list();
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace pemu::blobs::store::fs
