// A store opened, listed, read whole and shut down again and again: the test of exports racing the store's
// own end on its threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "pemu_blobs/hash.hpp"

namespace pemu::blobs::testing {

struct StoredBlobs {
  std::vector<std::vector<uint8_t>> contents;
  std::vector<Hash> hashes;  // in the order of `contents`
};

// Opens a new store at `root`, adds a blob of each size (each under a tag of its own, so it stays) and shuts the
// store down.
StoredBlobs fill_store(const std::filesystem::path& root, std::span<const size_t> sizes);

// `cycles` times: opens the store at `root`, lists it, reads every blob whole through get_bytes and through a
// reader, all at the same time, and shuts the store down. Stops at the first cycle that goes wrong and
// describes it; empty when every cycle gave every blob back exactly.
std::string run_store_cycles(const std::filesystem::path& root, const StoredBlobs& blobs, size_t cycles);

// `cycles` times: opens the store at `root`, starts the same reads (some readers stop half way and keep their
// window open), and shuts the store down under them: at once, or once the first k reads have ended, k going
// round with the cycle. A read may fail, but never gives other bytes than the blob's (a reader: the blob's first
// bytes); a reader that reaches the end has read the whole blob. Empty when every cycle kept to that.
std::string run_store_cycles_cut_short(const std::filesystem::path& root, const StoredBlobs& blobs, size_t cycles);

}  // namespace pemu::blobs::testing
