// Answering the web view's requests to the application origin from the asset store. Nothing here reads the disk:
// a request path only ever names keys of the store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovecask_ui/shell/assets.hpp"

namespace dovecask::ui::shell {

// The shell's own URL scheme for the embedded files; pages under it are the application's local pages.
inline constexpr std::string_view kAssetScheme = "dovecask";

struct ServedAsset {
  std::string key;  // the key finally served
  std::vector<uint8_t> body;
  std::string_view content_type;
  std::optional<std::string> policy;  // the Content-Security-Policy header's value, on .html keys only
};

struct AssetNotFound {
  std::string path;  // the request path as received
};

// Percent-decodes `path`; "%" without two hexadecimal digits after it stays as it is, and byte sequences that are
// not UTF-8 become U+FFFD.
std::string percent_decode_utf8(std::string_view path);

// The request path's answer: its file, or that of the name + ".html", of the name + "/index.html", or of
// "index.html", the first that decodes. `configured_policy` empty: no policy header.
std::expected<ServedAsset, AssetNotFound> serve(const FrontEndAssets& assets, std::string_view request_path,
                                                std::string_view configured_policy);

// The meta element's name under which the page finds the answer of its first status call.
inline constexpr std::string_view kStartStatusMeta = "dovecask-app-status";

// The page's HTML with `reply_json` (the bridge's reply to the page's first "app_status", {"ok": value} or
// {"err": text}) as the content of a meta element named kStartStatusMeta just before "</head>", escaped as an
// attribute value; a page without "</head>" comes back unchanged.
std::string with_start_status(std::string_view html, std::string_view reply_json);

// The content type of a response for `name`, from its extension or else from the bytes.
std::string_view content_type(std::string_view name, std::span<const uint8_t> body);

}  // namespace dovecask::ui::shell
