// Store options, per-blob file names and temp names.
#include "pemu_blobs/store/fs/options.hpp"

#include <array>
#include <cstdlib>

#include "base/random.hpp"
#include "pemu_blobs/store/fs/entry_state.hpp"

namespace pemu::blobs::store::fs {

namespace {
// Supplies the store's defaults and builds its file names. Blob files are named by the hash in hex
// plus a suffix, so one hash always maps to the same paths, while temp names are random and differ
// from call to call.
std::filesystem::path in_data_dir(const PathOptions& p, const Hash& hash, const char* suffix) {
  return p.data_dir / (hash.to_hex() + suffix);
}
}  // namespace

std::filesystem::path PathOptions::data_path(const Hash& hash) const { return in_data_dir(*this, hash, ".data"); }
std::filesystem::path PathOptions::outboard_path(const Hash& hash) const {
  return in_data_dir(*this, hash, ".oweave4");
}
std::filesystem::path PathOptions::sizes_path(const Hash& hash) const { return in_data_dir(*this, hash, ".sizes4"); }
std::filesystem::path PathOptions::bitfield_path(const Hash& hash) const {
  return in_data_dir(*this, hash, ".bitfield");
}
// Each call draws a new name, so the caller must keep the returned path to find its file again.
std::filesystem::path PathOptions::temp_file_name() const { return temp_dir / temp_name(); }

Options Options::make(const std::filesystem::path& root) {
  Options o;
  o.path.data_dir = root / "data";
  o.path.temp_dir = root / "temp";
  return o;
}

bool Options::is_inlined_all(uint64_t size) const {
  // Both limits are inclusive and must hold together; data over its own limit is enough to answer
  // false.
  return size <= inline_data_limit && raw_outboard_size(size) <= inline_outboard_limit;
}

std::string temp_name() {
  std::array<uint8_t, 16> bytes{};
  // The system's generator does not fail on Linux once the process runs; a name must never repeat.
  if (!base::random::fill(bytes)) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 32 hex digits and the 5 characters of ".temp".
  out.reserve(37);
  for (uint8_t b : bytes) {
    // High half first, so the byte 0xa7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out += ".temp";
  return out;
}

}  // namespace pemu::blobs::store::fs
