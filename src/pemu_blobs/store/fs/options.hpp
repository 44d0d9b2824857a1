// The on-disk blob store's options: where its files lie, how large a blob may be and still live in the
// metadata database, and how the metadata actor batches commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "pemu_blobs/hash.hpp"

namespace pemu::blobs::store::fs {

// The store's four files of one blob, all in the data directory: "<64 hex>.data", ".oweave4", ".sizes4",
// ".bitfield".
struct PathOptions {
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;

  std::filesystem::path data_path(const Hash& hash) const;
  std::filesystem::path outboard_path(const Hash& hash) const;
  std::filesystem::path sizes_path(const Hash& hash) const;
  std::filesystem::path bitfield_path(const Hash& hash) const;
  // temp_dir joined with a fresh temp_name(); the file is not created.
  std::filesystem::path temp_file_name() const;
};

// How the metadata actor groups commands into transactions: at most so many commands and so much time in one
// read transaction and in one write transaction.
struct BatchOptions {
  uint64_t max_read_batch = 10000;
  std::chrono::steady_clock::duration max_read_duration = std::chrono::seconds(1);
  uint64_t max_write_batch = 1000;
  std::chrono::steady_clock::duration max_write_duration = std::chrono::milliseconds(500);
};

// Garbage collection; the store starts a collector only when the options carry one.
struct GcConfig {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
  // Adds hashes that must survive a run (the collection loop decides what it receives).
  std::function<void()> add_protected;
};

struct Options {
  PathOptions path;
  uint64_t inline_data_limit = 16384;
  uint64_t inline_outboard_limit = 16384;
  BatchOptions batch;
  std::optional<GcConfig> gc;

  // The defaults for a store rooted at `root`: data and temp directories "data" and "temp" under it, no
  // garbage collection.
  static Options make(const std::filesystem::path& root);

  // True when a blob of `size` bytes has both its data and its outboard inside the metadata database.
  bool is_inlined_all(uint64_t size) const;
};

// The metadata database's file name in the store root.
inline constexpr const char* kDbFileName = "blobs.db";

// A fresh temp file name: 16 random bytes as 32 lower-case hex digits, then ".temp".
std::string temp_name();

}  // namespace pemu::blobs::store::fs
