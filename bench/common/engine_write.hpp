// One write transaction on the engine benches' table: opens it, runs the body on it, commits, and stops the
// bench on any failure.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine_data.hpp"
#include "vorn/db.hpp"
#include "vorn/table.hpp"

namespace bench::engine {

using K16 = vorn::ByteArray<16>;

// The engine's memory budget for a bench run: 256 MiB unless DC_ENGINE_CACHE_MIB names another (the engine's own
// default, which every database of the application opens with, is 1,024).
inline uint64_t engine_cache_bytes() {
  const char* mib = std::getenv("DC_ENGINE_CACHE_MIB");
  return (mib && *mib ? std::strtoull(mib, nullptr, 10) : 256) << 20;
}

template <class Body>
void write_table(vorn::db::Database& db, std::string_view table, Body&& body) {
  auto w = db.begin_write();
  if (!w) die("begin_write failed");
  {
    auto t = vorn::open_table<K16, vorn::ByteString>(**w, table);
    if (!t) die("open_table failed");
    body(*t);
  }
  auto c = (*w)->commit();
  if (!c || c->cleanup_error) die("commit failed");
}

}  // namespace bench::engine
