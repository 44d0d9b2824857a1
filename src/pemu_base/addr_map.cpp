// Address map errors.
#include "pemu_base/addr_map.hpp"

namespace pemu_base {

// Both enumerators return from the switch, so the final return serves only a kind value outside
// the enum.
std::string_view describe(AddrMapErrorKind kind) {
  switch (kind) {
    case AddrMapErrorKind::Full: return "address map full: every entry is in use by a connection";
    case AddrMapErrorKind::Random: return "failed to draw a mapped address";
  }
  return "address map error";
}

}  // namespace pemu_base
