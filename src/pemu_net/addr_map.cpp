// Address map errors.
#include "pemu_net/addr_map.hpp"

namespace pemu::net {

// Turns an address map error kind into fixed text, with a general message for a value outside the
// enum.
std::string_view describe(AddrMapErrorKind kind) {
  switch (kind) {
    case AddrMapErrorKind::Full: return "address map full: every entry is in use by a connection";
    case AddrMapErrorKind::Random: return "failed to draw a mapped address";
  }
  return "address map error";
}

}  // namespace pemu::net
