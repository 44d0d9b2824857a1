// Fatal internal errors.
#include "vorn/tree_store/page_store/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn {

// Prints the message to stderr, then aborts without running destructors.
void fatal(std::string_view message) {
  // The precision bounds the read, since a string_view need not end in a null.
  std::fprintf(stderr, "vorn: fatal internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorn
