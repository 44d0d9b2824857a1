// One write transaction on the engine benches' table: opens it, runs the body on it, commits, and stops the
// bench on any failure.
#pragma once

#include <string_view>

#include "engine_data.hpp"
#include "vorn/db.hpp"
#include "vorn/table.hpp"

namespace bench::engine {

using K16 = vorn::ByteArray<16>;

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
