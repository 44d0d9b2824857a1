// The program's entry point: logging, then the desktop shell.
#include <cstdio>

#include "base/log.hpp"
#include "dovecask_app/about.hpp"

int main() {
  base::log::init();
  base::log::logger("dovecask_app")->info("starting");
  const std::string_view text = dovecask::app::banner();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
