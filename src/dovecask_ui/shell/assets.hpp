// The page's files as the program carries them: Brotli streams under their keys, decoded anew on every read, and
// the content-security hash sources that go into a served page's policy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dovecask_ui/shell/embedded.hpp"

namespace dovecask::ui::shell {

enum class HashKind { Script, Style };

// "'sha256-<base64 of the digest>'", 53 characters.
struct HashSource {
  HashKind kind;
  std::string_view source;
  friend bool operator==(const HashSource&, const HashSource&) = default;
};

struct PageHashes {
  std::string_view page_key;
  std::span<const HashSource> hashes;
};

using StoredFile = embedded::StoredFile;

// Immutable; every member refers to constant data. get, entries and page_hashes may run on any thread at once.
class FrontEndAssets {
 public:
  FrontEndAssets(std::span<const StoredFile> files, std::span<const HashSource> shared_hashes,
                 std::span<const PageHashes> per_page_hashes)
      : files_(files), shared_hashes_(shared_hashes), per_page_hashes_(per_page_hashes) {}

  // The store of the built page: its files (the page, its script, style sheet and icon, and the script modules
  // fetched later), the hash sources of every script shared by every page, and "/index.html" with no hashes of its
  // own.
  static FrontEndAssets embedded();

  // The file's decoded bytes in a fresh buffer, or nothing when the key (compared byte for byte) is absent or its
  // stream does not decode.
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;
  // Every key with its stored (compressed) bytes.
  std::span<const StoredFile> entries() const { return files_; }
  // The shared hash sources in order, then the page's own.
  std::vector<HashSource> page_hashes(std::string_view page_key) const;

 private:
  std::span<const StoredFile> files_;
  std::span<const HashSource> shared_hashes_;
  std::span<const PageHashes> per_page_hashes_;
};

// Decodes one complete Brotli stream through 4 KiB staging buffers; nothing when it does not decode whole.
std::optional<std::vector<uint8_t>> decode_brotli(std::span<const unsigned char> stream);

}  // namespace dovecask::ui::shell
