// The program's entry point: logging, then the desktop shell.
#include <cstdio>

#include "base/log.hpp"

int main() {
  base::log::init();
  base::log::logger("dovecask_app")->info("starting");
  std::fputs(
      "DoveCask 0.1.0\n"
      "The desktop window is not built yet: this build holds the vault's cryptography, the database engine, the\n"
      "hash trees and the async run-time kit, which the test suite exercises (make test).\n",
      stdout);
  return 0;
}
