/*
 * Follows the built page from stored stream to served answer: the store decodes a key, serve turns
 * a request path into a key, a type and, for the page, a policy, and the policy takes in the
 * script hashes. Expected values are mostly computed from the store itself, so a rebuilt page with
 * new hashed file names needs no edit here. Small stores with broken streams, literal policies and
 * a literal page cover what the built page cannot show. The helpers fetch the embedded store anew
 * on each call, which decodes nothing.
 */
#include "dovecask_ui/shell/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/crypto/hash.hpp"
#include "dovecask_ui/shell/policy.hpp"
#include "dovecask_ui/shell/serve.hpp"

namespace dovecask::ui::shell {
namespace {

// "/assets/index-" + eight letters, digits, "-" or "_" + the extension.
bool shell_hashed_name(std::string_view key, std::string_view extension) {
  constexpr std::string_view prefix = "/assets/index-";
  // The exact length leaves room for eight characters and no more: 14 + 8 + 3 = 25 for a ".js"
  // name, 26 for ".css". It is checked before substr takes the eight.
  if (!key.starts_with(prefix) || key.size() != prefix.size() + 8 + extension.size() || !key.ends_with(extension)) {
    return false;
  }
  return std::ranges::all_of(key.substr(prefix.size(), 8),
                             [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

std::string shell_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The returned reference outlives the temporary store, because entries() is a view of the
// program's constant table. A missing key throws, so the test fails with the key's name instead of
// going on with a null.
const StoredFile& shell_stored(std::string_view key) {
  for (const StoredFile& f : FrontEndAssets::embedded().entries()) {
    if (f.key == key) return f;
  }
  throw std::runtime_error("no stored file " + std::string(key));
}

// The modules that the page's script fetches later: every other ".js" key, in the store's order.
std::vector<std::string> shell_later_modules() {
  // The order matters to the policy test, which expects the hashes of these modules in the same
  // order after the page's script.
  std::vector<std::string> found;
  for (const StoredFile& f : FrontEndAssets::embedded().entries()) {
    if (f.key.ends_with(".js") && f.key != embedded::script_key) found.emplace_back(f.key);
  }
  return found;
}

// "/assets/" + a lower-case name + "-" + eight letters, digits, "-" or "_" + ".js".
bool shell_module_name(std::string_view key) {
  constexpr std::string_view prefix = "/assets/";
  if (!key.starts_with(prefix) || !key.ends_with(".js")) return false;
  // The 3 is the length of ".js". "/assets/workspace-AbCd1234.js" leaves the stem
  // "workspace-AbCd1234", 18 characters.
  const std::string_view stem = key.substr(prefix.size(), key.size() - prefix.size() - 3);
  // Ten is one letter, the dash and eight characters; the length test must come first, or the
  // unsigned subtraction would wrap. The dash is looked for at a fixed place from the end (index 9
  // of 18 in the example), because the eight characters may contain dashes themselves.
  if (stem.size() < 10 || stem[stem.size() - 9] != '-') return false;
  const std::string_view name = stem.substr(0, stem.size() - 9);
  return std::ranges::all_of(name, [](char c) { return c >= 'a' && c <= 'z'; }) &&
         std::ranges::all_of(stem.substr(stem.size() - 8), [](char c) {
           // The cast is needed: isalnum is undefined for a negative char.
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

TEST(ShellAssets, KeysOfTheBuiltPage) {
  const FrontEndAssets assets = FrontEndAssets::embedded();
  std::set<std::string> keys;
  for (const StoredFile& f : assets.entries()) keys.insert(std::string(f.key));
  const std::vector<std::string> later = shell_later_modules();
  std::set<std::string> expected{"/index.html", embedded::script_key, embedded::style_key, "/icon.png"};
  expected.insert(later.begin(), later.end());
  EXPECT_EQ(keys, expected);
  // The set drops repeats, so equal sizes prove that no key is stored twice.
  EXPECT_EQ(keys.size(), assets.entries().size());
  EXPECT_TRUE(shell_hashed_name(embedded::script_key, ".js")) << embedded::script_key;
  EXPECT_TRUE(shell_hashed_name(embedded::style_key, ".css")) << embedded::style_key;

  // The workspace comes as a module of its own; each module is named by a script that imports it.
  EXPECT_TRUE(std::ranges::any_of(later, [](const std::string& k) { return k.starts_with("/assets/workspace-"); }));
  // The page's script goes in first; the check of its opening text below takes it with front().
  std::vector<std::string> script_texts{shell_text(assets.get(embedded::script_key).value())};
  for (const std::string& key : later) script_texts.push_back(shell_text(assets.get(key).value()));
  for (const std::string& key : later) {
    EXPECT_TRUE(shell_module_name(key)) << key;
    // Modules name each other relative to their own folder, so "/assets/link-AbCd1234.js" is
    // sought as "./link-AbCd1234.js". The quotes belong to the search text and keep a longer name
    // from matching.
    const std::string named = "\"./" + key.substr(std::string_view("/assets/").size()) + "\"";
    EXPECT_TRUE(std::ranges::any_of(script_texts, [&](const std::string& s) {
      return s.find(named) != std::string::npos;
    })) << key;
  }

  const std::string page = shell_text(assets.get("/index.html").value());
  EXPECT_NE(page.find("<!doctype html>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<title>DoveCask</title>"), std::string::npos);
  // The start-up script is a classic deferred script: a module script would cost the page a module graph before its
  // load event. The modules it fetches later import its bindings from the link module, handed over by the script.
  EXPECT_NE(page.find(std::string("<script defer src=\"") + embedded::script_key + "\">"), std::string::npos);
  EXPECT_EQ(page.find("type=\"module\""), std::string::npos);
  EXPECT_TRUE(script_texts.front().starts_with("(function(){\"use strict\";")) << script_texts.front().substr(0, 40);
  EXPECT_TRUE(std::ranges::any_of(later, [](const std::string& k) { return k.starts_with("/assets/link-"); }));
  EXPECT_NE(page.find(std::string("<link rel=\"stylesheet\" crossorigin href=\"") + embedded::style_key + "\">"),
            std::string::npos);
  for (const char* root : {"id=\"app\"", "id=\"modal-root\"", "id=\"toast-root\" aria-live=\"polite\""}) {
    EXPECT_NE(page.find(root), std::string::npos) << root;
  }
  // No inline script or style.
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);
  size_t scripts = 0;
  // Counts opening tags. The deferred script was found above, so a count of one means that it is
  // the only script element, inline ones included.
  for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);

  // The store itself has no fallback and respects case. It is serve that answers these same paths
  // with the page.
  EXPECT_EQ(assets.get("/missing.js"), std::nullopt);
  EXPECT_EQ(assets.get("/Index.html"), std::nullopt);
}

TEST(ShellAssets, StreamsUseA22BitWindow) {
  // A stream's first bits, from the least significant: 1, then three bits n for a window of 17 + n bits.
  for (const StoredFile& f : FrontEndAssets::embedded().entries()) {
    // An empty stream has no first byte to read below.
    ASSERT_FALSE(f.stream.empty());
    const unsigned first = f.stream[0];
    ASSERT_EQ(first & 1u, 1u) << f.key;
    // A 22-bit window needs n = 5, so the low four bits of the first byte are 1011: the 1 at the
    // bottom, then 101 above it.
    EXPECT_EQ(17u + ((first >> 1) & 7u), 22u) << f.key;
  }
}

TEST(ShellAssets, PageHashesAreTheSharedScriptHashes) {
  const FrontEndAssets assets = FrontEndAssets::embedded();
  for (std::string_view key : {"/index.html", "/other.html"}) {
    const std::vector<HashSource> hashes = assets.page_hashes(key);
    // One hash for the page's script and one for each later module. "/other.html" is no stored
    // page and still gets the same list, since the shared hashes do not depend on the key.
    ASSERT_EQ(hashes.size(), 1 + shell_later_modules().size()) << key;
    for (const HashSource& h : hashes) {
      EXPECT_EQ(h.kind, HashKind::Script);
      // The opening quote and "sha256-" are 8 characters, a 32-byte digest takes 44 in base64, and
      // the closing quote makes 53.
      EXPECT_EQ(h.source.size(), 53u);
    }
  }
}

TEST(ShellAssets, IconIsA256SquareRgbaPng) {
  const std::vector<uint8_t> png = FrontEndAssets::embedded().get("/icon.png").value();
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13,
  // checksum 4. Every fixed offset read below lies within them.
  ASSERT_GE(png.size(), 33u);
  const uint8_t signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  // PNG numbers are big-endian. Each byte is widened to 32 bits unsigned before its shift, so a
  // top byte of 0x80 or more does not run into the sign of an int.
  auto be32 = [&](size_t at) {
    return uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
  };
  // The chunk's data starts at 8 + 4 + 4 = 16, with the width first and the height four bytes
  // later.
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
  EXPECT_EQ(png[28], 0);  // not interlaced
}

TEST(ShellAssets, WindowIconHasTransparentCornersAndAnOpaqueMiddle) {
  const WindowIcon icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 x 32 pixels of 4 bytes. The index sums below rely on rows without padding.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Alpha is the fourth byte of a pixel: (16, 4) is pixel 4 * 32 + 16 = 144, so its alpha sits at
  // 144 * 4 + 3 = 579.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  EXPECT_EQ(alpha(16, 4), 255);
  // The straight-alpha colour of an opaque pixel of the dark square is dark.
  const uint8_t* px = &icon.rgba[(28 * 32 + 4) * 4];
  // Checked before the colour, because only an opaque pixel shows the plain colour of the square.
  EXPECT_EQ(px[3], 255);
  EXPECT_LT(px[0], 80);
}

// A store whose "/settings.html" does not decode and whose "/broken.js" is a truncated stream.
const unsigned char kShellGarbage[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12, 0x34};

TEST(ShellServe, RequestPathsTable) {
  const FrontEndAssets assets = FrontEndAssets::embedded();
  const std::string script = embedded::script_key;
  const std::string style = embedded::style_key;
  struct Case {
    std::string path;
    std::string key;
    std::string_view type;
    bool policy;
  };
  // Each row gives the path asked for, the key that must answer, the type and whether a policy
  // goes along. An escaped dot, a slash at the end or a second one in front still finds the file;
  // a path that names no file ends at the page.
  const Case cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/index", "/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},
      {"/Index.html", "/index.html", "text/html", true},
      {script + "/", script, "text/javascript", false},
      {script, script, "text/javascript", false},
      {style, style, "text/css", false},
      {"/icon%2Epng", "/icon.png", "image/png", false},
      {"/icon.png", "/icon.png", "image/png", false},
      {"/" + script, script, "text/javascript", false},
      {shell_later_modules().at(0), shell_later_modules().at(0), "text/javascript", false},
      // Types follow the requested name, not the key served.
      {"/missing.css", "/index.html", "text/css", true},
      {"/missing.js", "/index.html", "text/javascript", true},
      // Nothing reaches the disk: these fall through to the page.
      {"/../../etc/passwd", "/index.html", "text/html", true},
      {"/..%2F..%2Fetc%2Fpasswd", "/index.html", "text/html", true},
      {"/index.html%00.png", "/index.html", "text/html", true},
      {"/%zz", "/index.html", "text/html", true},
      {"/%4", "/index.html", "text/html", true},
      {"/%C3%28", "/index.html", "text/html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = serve(assets, c.path, kConfiguredPolicy);
    // Stops the test here, since the lines below read through the result.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    // The policy follows the key served, not the type: "/missing.css" is answered as text/css and
    // still carries one, because its body is the page.
    EXPECT_EQ(served->policy.has_value(), c.policy);
    EXPECT_EQ(served->body, assets.get(c.key).value());
  }
}

TEST(ShellServe, UndecodableStreamCountsAsAbsent) {
  const StoredFile& index = shell_stored("/index.html");
  const StoredFile& script = shell_stored(embedded::script_key);
  // Three streams: one that is no Brotli data, one that lacks just its last byte, and one intact
  // page to fall back on.
  const StoredFile files[] = {
      {"/settings.html", kShellGarbage},
      {"/broken.js", script.stream.first(script.stream.size() - 1)},
      {"/index.html", index.stream},
  };
  // The store keeps a view of the local array, so the array has to live as long as the store. The
  // two empty spans mean no hashes at all.
  const FrontEndAssets assets(files, {}, {});
  EXPECT_EQ(assets.get("/settings.html"), std::nullopt);
  EXPECT_EQ(assets.get("/broken.js"), std::nullopt);
  EXPECT_TRUE(assets.get("/index.html").has_value());

  // A "/settings.html" is in the store, yet the answer is the page: a file that fails to decode
  // must not turn the request into an error.
  const auto settings = serve(assets, "/settings", kConfiguredPolicy);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->key, "/index.html");
  const auto broken = serve(assets, "/broken.js", kConfiguredPolicy);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->key, "/index.html");

  // With the page itself undecodable the request fails as not found.
  const StoredFile only_garbage[] = {{"/index.html", kShellGarbage}};
  // No fallback is left in this store, which is the one way to reach the error result in these
  // tests.
  const FrontEndAssets none(only_garbage, {}, {});
  const auto missing = serve(none, "/", kConfiguredPolicy);
  ASSERT_FALSE(missing.has_value());
  // The error carries the path as it was requested, not the key "/index.html" that could not be
  // read.
  EXPECT_EQ(missing.error().path, "/");
}

// The decoder's working memory is kept on the thread between decodes: whatever an earlier decode left behind (a
// larger or smaller file, one that failed half-way, garbage), every file decodes to the bytes a fresh thread gets.
TEST(ShellAssets, DecodesAlikeWhateverTheDecodeBeforeLeftBehind) {
  const FrontEndAssets assets = FrontEndAssets::embedded();
  std::vector<std::pair<std::string, std::vector<uint8_t>>> fresh;
  // The decoder's memory is per thread, so a new thread starts with no kept blocks and its results
  // are free of what earlier tests left on this one. Joining at once makes the vector ready before
  // it is sorted.
  std::thread([&] {
    for (const StoredFile& f : assets.entries()) fresh.emplace_back(std::string(f.key), assets.get(f.key).value());
  }).join();
  // Sorted by decoded size, so the loops below go from small to large and then from large to
  // small, and kept blocks meet requests both bigger and smaller than themselves.
  std::ranges::sort(fresh, {}, [](const auto& file) { return file.second.size(); });
  const StoredFile& script = shell_stored(embedded::script_key);
  // Half a stream sets up the decoder and then runs out of input. Destroying that decoder hands
  // its blocks back to the thread's memory with old contents in them.
  const auto half = script.stream.first(script.stream.size() / 2);
  // From the second round on, each pass also starts with the blocks that the previous round left
  // behind.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [key, bytes] : fresh) {
      // Both failures come before every single decode, so each file follows a decoder that was
      // given up midway and one that rejected its input.
      EXPECT_EQ(decode_brotli(half), std::nullopt);
      EXPECT_EQ(decode_brotli(kShellGarbage), std::nullopt);
      EXPECT_EQ(assets.get(key), bytes) << key << " in round " << round;
    }
    // Largest first: blocks kept from one size serve the others.
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) EXPECT_EQ(assets.get(it->first), it->second) << it->first;
  }
}

TEST(ShellServe, PercentDecoding) {
  // Hexadecimal digits are taken in either case.
  EXPECT_EQ(percent_decode_utf8("/a%2Eb%2fc"), "/a.b/c");
  // An escape with wrong digits, or one cut off by the end of the text, stays as written.
  EXPECT_EQ(percent_decode_utf8("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode_utf8("%C3%A9"), "\xC3\xA9");
  // The byte 0xFF occurs nowhere in valid UTF-8, so it becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(percent_decode_utf8("%FF"), "\xEF\xBF\xBD");
  // The length is given because the string would otherwise end at the zero byte, which decoding
  // must keep.
  EXPECT_EQ(percent_decode_utf8("a%00b"), std::string("a\0b", 3));
}

// The page's first status answer goes in its head as one attribute value: markup characters in a device name come
// back as entities, the rest of the page unchanged; a page without a head end gets nothing.
TEST(ShellServe, StartStatusInThePageHead) {
  const std::string page = "<!doctype html><html><head><title>t</title></head><body></body></html>";
  struct Case {
    std::string_view reply;
    std::string_view content;
  };
  // The second reply holds all five characters that need an entity: the double quote, the
  // apostrophe, "<", ">" and "&". Its backslash passes through untouched, so the attribute's value
  // reads back as the same JSON. The "</head>" in the device name is escaped as well and cannot
  // end the head early.
  const Case cases[] = {
      {R"({"ok":{"stage":"welcome","unlock":null}})",
       "{&quot;ok&quot;:{&quot;stage&quot;:&quot;welcome&quot;,"
       "&quot;unlock&quot;:null}}"},
      {R"({"ok":{"deviceName":"<img src=x onerror='a()'>\" & </head>"}})",
       "{&quot;ok&quot;:{&quot;deviceName&quot;:&quot;&lt;img src=x onerror=&#39;a()&#39;&gt;\\&quot; &amp; "
       "&lt;/head&gt;&quot;}}"},
      {R"({"err":"The settings are damaged."})", "{&quot;err&quot;:&quot;The settings are damaged.&quot;}"},
  };
  for (const Case& c : cases) {
    const std::string out = with_start_status(page, c.reply);
    // The element goes right before "</head>" with a line feed after it, and nothing else moves.
    EXPECT_EQ(out, "<!doctype html><html><head><title>t</title><meta name=\"dovecask-app-status\" content=\"" +
                       std::string(c.content) + "\">\n</head><body></body></html>")
        << c.reply;
  }
  EXPECT_EQ(with_start_status("<p>no head</p>", R"({"ok":null})"), "<p>no head</p>");

  // The built page takes it too, ahead of its script's evaluation.
  const std::vector<uint8_t> built = FrontEndAssets::embedded().get("/index.html").value();
  const std::string with = with_start_status(shell_text(built), R"({"ok":null})");
  // If the element were missing, find would return npos, the largest value, and the comparison
  // would fail; so this checks presence as well as place.
  EXPECT_LT(with.find("<meta name=\"dovecask-app-status\" content=\"{&quot;ok&quot;:null}\">"), with.find("</head>"));
  // The page grows by exactly the element and one line feed, the + 1, so no other text was added
  // or lost.
  EXPECT_EQ(with.size(),
            built.size() +
                std::string_view(R"(<meta name="dovecask-app-status" content="{&quot;ok&quot;:null}">)").size() + 1);
}

// "script-src" names the page's script and every module it fetches later by hash, the page's script first.
TEST(ShellPolicy, PageGetsFiveDirectivesWithTheScriptHashes) {
  const FrontEndAssets assets = FrontEndAssets::embedded();
  const auto served = serve(assets, "/", kConfiguredPolicy);
  ASSERT_TRUE(served.has_value() && served->policy.has_value());

  // 'self' comes before the hashes, and the sources are compared in order.
  std::vector<std::string> expected_sources{"'self'"};
  std::vector<std::string> scripts{embedded::script_key};
  for (const std::string& key : shell_later_modules()) scripts.push_back(key);
  for (const std::string& key : scripts) {
    // The digest is taken over the decoded bytes, because a browser hashes the script it receives,
    // not the stored Brotli stream.
    const auto digest = base::crypto::sha256(assets.get(key).value());
    expected_sources.push_back("'sha256-" + base::to_base64(digest) + "'");
    ASSERT_EQ(expected_sources.back().size(), 53u);
  }

  // Parsing first leaves the order of the directives open; only the sources within each one are
  // compared in order.
  const Policy got = parse_policy(*served->policy);
  const Policy configured = parse_policy(kConfiguredPolicy);
  // Together with the five distinct names expected below, this rules out a directive written
  // twice.
  ASSERT_EQ(got.size(), 5u);
  std::set<std::string> names;
  for (const auto& [name, sources] : got) {
    names.insert(name);
    if (name == "script-src") {
      EXPECT_EQ(sources, expected_sources);
    } else {
      // Every other directive has to come through unchanged from the configured policy, source by
      // source.
      const auto same = std::ranges::find_if(configured, [&](const auto& d) { return d.first == name; });
      ASSERT_NE(same, configured.end()) << name;
      EXPECT_EQ(sources, same->second) << name;
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"default-src", "img-src", "style-src", "connect-src", "script-src"}));
  // Directives joined by "; " with no semicolon after the last.
  EXPECT_FALSE(served->policy->ends_with(";"));
  EXPECT_EQ(served->policy->find(";;"), std::string::npos);
}

TEST(ShellPolicy, Composition) {
  // The short sources are enough here: the policy text takes a source as it is, without checking
  // its form.
  const HashSource script{HashKind::Script, "'sha256-s'"};
  const HashSource style{HashKind::Style, "'sha256-t'"};
  struct Case {
    std::string_view configured;
    std::vector<HashSource> hashes;
    std::string_view written;
  };
  // Blanks around a directive go, but the double space inside one stays when no hash is added to
  // it. A hash whose directive is missing creates it at the end, starting with 'self'. An existing
  // directive keeps its sources, gains 'self' only if it lacks it, and then the hash. Each kind
  // goes to its own directive, script-src or style-src.
  const Case cases[] = {
      {"default-src 'self'", {}, "default-src 'self'"},
      {" default-src  'self' ; img-src data: ", {}, "default-src  'self'; img-src data:"},
      {"default-src 'self'", {script}, "default-src 'self'; script-src 'self' 'sha256-s'"},
      {"script-src 'self' x", {script}, "script-src 'self' x 'sha256-s'"},
      {"style-src 'unsafe-inline'", {style, script},
       "style-src 'unsafe-inline' 'self' 'sha256-t'; script-src 'self' 'sha256-s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(page_policy(c.hashes, c.configured), c.written);
  }
}

TEST(ShellContextBuild, ConstantsOfTheProgram) {
  const ShellContext context = build_context(FrontEndAssets::embedded());
  EXPECT_EQ(context.package.name, "DoveCask");
  EXPECT_EQ(context.package.version, (SemVer{0, 1, 0}));
  // Runs while compiling, as parse_version is consteval, and shows that numbers of several digits
  // add up: 3, then 34, then 345. A malformed text could not be tested this way, since it would
  // stop the build.
  static_assert(parse_version("12.0.345") == SemVer{12, 0, 345});
  EXPECT_EQ(context.package.package_name, "dovecask-ui");
  EXPECT_FALSE(context.package.description.empty());
  EXPECT_EQ(context.config.identity.product_name, "DoveCask");
  EXPECT_EQ(std::ranges::count(context.config.identity.identifier, '.'), 2);
  EXPECT_EQ(context.config.main_window.label, "main");
  EXPECT_EQ(context.config.main_window.title, "DoveCask");
  EXPECT_EQ(context.config.main_window.width, 1200);
  EXPECT_EQ(context.config.main_window.min_height, 600);
  EXPECT_TRUE(context.config.main_window.drag_drop_enabled);
  // Any change in the length of the configured policy shows up here, so an intended edit of it
  // needs this number changed too.
  EXPECT_EQ(context.config.security.policy.size(), 119u);
  EXPECT_EQ(context.config.bundle_icons.size(), 5u);
  EXPECT_EQ(context.default_window_icon.rgba.data(), embedded::window_icon);  // referred to, not copied
  EXPECT_EQ(context.authority.allowed.size(), 95u);
  EXPECT_TRUE(context.authority.denied.empty());
  EXPECT_FALSE(context.authority.app_manifest);
  ASSERT_NE(context.assets, nullptr);
  // The store passed in was a temporary that is gone by now; the context works from its own copy,
  // whose views refer to the program's constants.
  EXPECT_TRUE(context.assets->get("/index.html").has_value());
}

}  // namespace
}  // namespace dovecask::ui::shell
