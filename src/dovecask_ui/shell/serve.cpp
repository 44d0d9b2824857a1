/*
 * Turns a request path into a file of the asset store, with its content type and, for HTML, its
 * policy. serve drops one trailing slash, decodes the path, tries a fixed series of keys and fills
 * the answer from the first one the store yields. with_start_status is a separate step for the
 * caller, which uses it to put a status reply into a page already served. Nothing here keeps state
 * between calls.
 */
#include "dovecask_ui/shell/serve.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"
#include "dovecask_ui/shell/policy.hpp"

namespace dovecask::ui::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string make_key(std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string key = "/";
  key += name;
  return key;
}

}  // namespace

std::string percent_decode_utf8(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path. For "%41", i is 0 and 0 + 2 < 3 holds, so 4 * 16 + 1 =
    // 65 gives "A"; "%4" fails the test and is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    } else {
      bytes += path[i];
    }
  }
  // Each byte that starts no valid sequence becomes one U+FFFD.
  std::string text;
  text.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const base::unicode::Decoded d = base::unicode::decode_at(bytes, pos);
    // The length tells a replacement from a real U+FFFD in the input: the real one takes three
    // bytes and is copied like other text.
    if (d.value == U'\uFFFD' && d.length == 1) {
      append_utf8(text, d.value);
    } else {
      text.append(bytes, pos, d.length);
    }
    pos += d.length;
  }
  return text;
}

std::string with_start_status(std::string_view html, std::string_view reply_json) {
  const size_t head_end = html.find("</head>");
  if (head_end == std::string_view::npos) return std::string(html);
  std::string meta = "<meta name=\"";
  meta += kStartStatusMeta;
  meta += "\" content=\"";
  // Device names and stored settings are outside text: nothing of them may end the attribute or start markup.
  for (const char c : reply_json) {
    switch (c) {
      case '&':
        meta += "&amp;";
        break;
      case '"':
        meta += "&quot;";
        break;
      case '\'':
        meta += "&#39;";
        break;
      case '<':
        meta += "&lt;";
        break;
      case '>':
        meta += "&gt;";
        break;
      default:
        meta += c;
    }
  }
  meta += "\">\n";
  std::string out;
  out.reserve(html.size() + meta.size());
  out.append(html.substr(0, head_end)).append(meta).append(html.substr(head_end));
  return out;
}

std::string_view content_type(std::string_view name, std::span<const uint8_t> body) {
  const size_t slash = name.rfind('/');
  // The extension is looked for in the last path segment, so a dot in a folder name does not
  // count: "a.b/c" has none and goes on to the byte check.
  const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = leaf.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = leaf.substr(dot + 1);
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
  }
  static constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (body.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), body.begin())) {
    return "image/png";
  }
  return "text/html";
}

std::expected<ServedAsset, AssetNotFound> serve(const FrontEndAssets& assets, std::string_view request_path,
                                                std::string_view configured_policy) {
  std::string_view path = request_path;
  // The root path "/" becomes empty here and is then served as "index.html". A single slash is
  // removed, before decoding, so a trailing "%2F" stays part of the name.
  if (!path.empty() && path.ends_with('/')) path.remove_suffix(1);
  const std::string decoded = percent_decode_utf8(path);
  std::string_view name = decoded;
  if (name.empty()) {
    name = "index.html";
  } else if (name.starts_with('/')) {
    name.remove_prefix(1);
  }

  // Order decides which file wins. "/docs" tries "/docs", "/docs.html", "/docs/index.html" and
  // last "/index.html", so an unknown path gets the main page as long as the store has it.
  const std::string candidates[] = {make_key(name), make_key(std::string(name) + ".html"),
                                    make_key(std::string(name) + "/index.html"), make_key("index.html")};
  for (const std::string& key : candidates) {
    std::optional<std::vector<uint8_t>> body = assets.get(key);
    if (!body) continue;
    ServedAsset served{key, std::move(*body), {}, std::nullopt};
    // The type follows the requested name, not the key: "docs" answered from "/docs.html" has no
    // extension and gets "text/html" as the default.
    served.content_type = content_type(name, served.body);
    if (key.ends_with(".html") && !configured_policy.empty()) {
      served.policy = page_policy(assets.page_hashes(key), configured_policy);
    }
    return served;
  }
  return std::unexpected(AssetNotFound{std::string(request_path)});
}

}  // namespace dovecask::ui::shell
