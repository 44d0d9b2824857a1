// The on-disk blob store's options: where its files lie, how large a blob may be and still live in the
// metadata database, and how the metadata actor batches commands.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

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

// The hashes a collection run keeps.
using LiveSet = std::unordered_set<Hash>;

// What an outside party answers before a collection run: go on with it, or skip it.
enum class ProtectResult : uint8_t { Proceed = 0, Abort = 1 };

// Adds the hashes that must survive the coming run to the live set and answers whether the run goes ahead.
using ProtectCallback = std::function<asio::awaitable<ProtectResult>(LiveSet&)>;

// Garbage collection; the store starts a collector only when the options carry one.
struct GcConfig {
  // Shared between the options and the collector; absent when nobody protects anything.
  std::shared_ptr<const ProtectCallback> add_protected;
  // The pause before each run.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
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
