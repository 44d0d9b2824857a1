// The program's entry point: logging, then the desktop shell.
#include <cstdio>

#include "base/log.hpp"
#include "dovecask_app/about.hpp"
#if DC_HAVE_WINDOW
#include "dovecask_ui/shell/context.hpp"
#include "dovecask_ui/shell/window/window.hpp"
#endif

int main() {
  base::log::init();
  base::log::logger("dovecask_app")->info("starting");
  const std::string_view text = dovecask::app::banner();
  std::fwrite(text.data(), 1, text.size(), stdout);
#if DC_HAVE_WINDOW
  // With a display the window opens; the application's commands come with the node's shell state.
  namespace shell = dovecask::ui::shell;
  if (shell::window::display_available()) {
    const auto context = shell::build_context(shell::FrontEndAssets::embedded());
    return shell::window::run(context, {});
  }
#endif
  return 0;
}
