// A fresh database file opened below the table layer, for the B-tree benchmarks: the transactional memory with
// syncs answered at once and a 1 GiB page cache, writable, with an empty allocator and its page allocator.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "no_sync_backend.hpp"
#include "vorn/tree_store/page_store/file_backend/optimized.hpp"
#include "vorn/tree_store/page_store/page_allocator.hpp"

namespace bench {

struct RawTreeStore {
  std::shared_ptr<vorn::tree_store::page_store::TransactionalMemory> mem;
  std::shared_ptr<vorn::tree_store::page_store::PageAllocator> pages;
};

// Removes whatever is at `path` first; any failure ends the program with what failed.
inline RawTreeStore open_raw_tree_store(const std::filesystem::path& path) {
  namespace ps = vorn::tree_store::page_store;
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "raw tree store: %s\n", what.c_str());
    std::exit(1);
  };
  std::filesystem::remove(path);
  auto file = ps::FileBackend::open(path.string());
  if (!file) fail("cannot open " + path.string());
  auto mem = ps::TransactionalMemory::open(std::make_unique<NoSyncBackend>(std::move(*file)), true, 4096,
                                           std::nullopt, uint64_t{1} << 30);
  if (!mem) fail(mem.error().to_string());
  (*mem)->load_empty_allocator_state();
  if (!(*mem)->begin_writable()) fail("not writable");
  auto pages = std::make_shared<ps::PageAllocator>(*mem, ps::AllocationPolicy::Normal);
  return {std::move(*mem), std::move(pages)};
}

}  // namespace bench
