// The shell context: the one record the window shell is started with. Built once from the asset store; every
// other member is a constant of the program. Free of any toolkit header.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "dovecask_ui/shell/acl.hpp"
#include "dovecask_ui/shell/assets.hpp"

namespace dovecask::ui::shell {

struct AppIdentity {
  std::string_view product_name = "DoveCask";
  // Names the per-user folders: the data, cache and local data folders joined with it.
  std::string_view identifier = "org.dovecask.desktop";
};

// The main window's settings, in logical pixels.
struct WindowSettings {
  std::string_view label = "main";
  bool create = true;
  std::string_view url = "index.html";
  std::string_view title = "DoveCask";
  double width = 1200, height = 800;
  double min_width = 880, min_height = 600;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true;
  bool incognito = false, javascript_disabled = false, zoom_hotkeys_enabled = false, use_https_scheme = false;
  bool browser_extensions_enabled = false, shadow = true, hidden_title = false;
  bool allow_link_preview = true, general_autofill_enabled = true;
};

struct SecuritySettings {
  std::string_view policy;          // the configured content security policy
  bool modify_page_policy = true;   // the shell extends script-src and style-src with the page's hashes
  bool freeze_prototype = false;
  bool serve_files_from_disk = false;
};

struct AppConfig {
  AppIdentity identity;
  WindowSettings main_window;
  SecuritySettings security;
  std::string_view front_end_folder = "dist";
  std::span<const std::string_view> bundle_icons;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "major.minor.patch", digits only; parsed where the program is compiled.
consteval SemVer parse_version(std::string_view text) {
  SemVer v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t part = 0;
  bool digits = false;
  for (char c : text) {
    if (c == '.' && digits && part < 2) {
      ++part;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      *parts[part] = *parts[part] * 10 + static_cast<uint64_t>(c - '0');
      digits = true;
    } else {
      throw "not a version";  // not a constant expression: the build fails
    }
  }
  if (part != 2 || !digits) throw "not a version";
  return v;
}

inline constexpr std::string_view kVersionText = "0.1.0";

struct PackageInfo {
  std::string_view name;
  SemVer version;
  std::string_view description;
  std::string_view package_name;
};

// Straight-alpha RGBA, rows from top to bottom; refers to the program's constant.
struct WindowIcon {
  std::span<const uint8_t> rgba;
  uint32_t width;
  uint32_t height;
};

struct RuntimeAuthority {
  std::span<const AllowedEntry> allowed;
  std::span<const AllowedEntry> denied;
  bool app_manifest = false;
};

struct ShellContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  RuntimeAuthority authority;
  std::unique_ptr<const FrontEndAssets> assets;
};

AppConfig app_config();
PackageInfo package_info();
WindowIcon default_window_icon();

// Reads nothing and fails only for want of memory.
ShellContext build_context(FrontEndAssets assets);

}  // namespace dovecask::ui::shell
