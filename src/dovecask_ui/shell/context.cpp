/*
 * Fills the shell's start-up record from program constants and puts the given asset store on the
 * heap beside them.
 */
#include "dovecask_ui/shell/context.hpp"

#include "dovecask_ui/shell/policy.hpp"

namespace dovecask::ui::shell {

namespace {

constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"};

}  // namespace

AppConfig app_config() {
  AppConfig config;
  config.security.policy = kConfiguredPolicy;
  config.bundle_icons = kBundleIcons;
  return config;
}

PackageInfo package_info() {
  return {"DoveCask", parse_version(kVersionText), "DoveCask keeps a household's papers in an encrypted vault synced between its devices",
          "dovecask-ui"};
}

WindowIcon default_window_icon() { return {embedded::window_icon, 32, 32}; }

// The store is three spans, so moving it to the heap copies no file data. Whatever those spans
// refer to must outlive the context.
ShellContext build_context(FrontEndAssets assets) {
  return {app_config(), package_info(), default_window_icon(), {allowed_commands(), denied_commands(), false},
          std::make_unique<const FrontEndAssets>(assets)};
}

}  // namespace dovecask::ui::shell
