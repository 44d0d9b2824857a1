// The start-up text.
#include "dovecask_app/about.hpp"

namespace dovecask::app {

// Returns a view of one string literal, so the text outlives every caller and nothing is copied.
// about_test.cpp searches it for fixed phrases, none of which may be split by a line break here.
std::string_view banner() {
  return "DoveCask 0.1.0\n"
         "With a display the window opens on the page, but the node's commands behind the page are not built yet.\n"
         "This build holds libraries that the test suite exercises (make test):\n"
         "the vault's cryptography and encrypted files, the database engine, the hash trees, the blob store and its\n"
         "client, the document store with its sync between two processes, the QUIC endpoint (direct or through a relay)\n"
         "and the async run-time kit.\n"
         "Devices do not sync with each other yet: the live sync engine runs in the tests only, with no pairing over\n"
         "the network.\n";
}

}  // namespace dovecask::app
