// What the program tells its user when it starts: its version and what this build holds.
#pragma once

#include <string_view>

namespace dovecask::app {

// Printed by `make run`: a few lines, each part named as README.md's "What works today" names it.
std::string_view banner();

}  // namespace dovecask::app
