// A fixed recipe of commits over every table kind, and a canonical dump of what a snapshot holds: the file
// testdata/format_fixture.vorn was written with this recipe by an earlier engine, so a later engine must read
// it back as the same dump.
#pragma once

#include <string>

#include "vorn/db.hpp"

namespace vorn::testing {

// Writes the recipe's commits into an empty database (throws on any failure).
void write_format_fixture(db::Database& d);
// Every table of the snapshot with all its entries, in key order, as text (throws on a failed read).
std::string dump_snapshot(const ReadTransaction& txn);
// The dump the recipe leaves, computed without a database.
std::string expected_format_fixture_dump();

}  // namespace vorn::testing
