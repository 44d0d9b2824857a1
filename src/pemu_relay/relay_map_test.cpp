// The relay map: empty maps, the last configuration per URL, bytewise URL order, shared copies, exact lookups.
#include "pemu_relay/relay_map.hpp"

#include <gtest/gtest.h>

namespace pemu::relay {
namespace {

// Builds small maps from literal URLs and checks lookups, listing order, duplicate handling and
// debug texts. The two helpers keep the cases short: this one dereferences the parse result
// unchecked, so the texts passed to it must be valid relay URLs, and the other builds a
// configuration on top of it. The port numbers serve as markers that show which configuration
// survived.
pemu_base::RelayUrl url(std::string_view text) { return *pemu_base::RelayUrl::parse(text); }
RelayConfig config(std::string_view text, std::optional<std::uint16_t> port = std::nullopt) {
  // Without a port the configuration has no QUIC part at all, which differs from a port of 0. The
  // token is left out and set by the test that needs it.
  return RelayConfig{url(text), port ? std::optional(RelayQuicConfig{*port}) : std::nullopt, std::nullopt};
}

TEST(RelayMap, EmptyMapAnswersNothing) {
  const RelayMap map = RelayMap::empty();
  EXPECT_EQ(map.len(), 0u);
  EXPECT_TRUE(map.is_empty());
  EXPECT_TRUE(map.urls().empty());
  EXPECT_TRUE(map.relays().empty());
  EXPECT_EQ(map.get(url("https://a.example/")), nullptr);
  EXPECT_FALSE(map.contains(url("https://a.example/")));
  EXPECT_EQ(map.debug(), "RelayMap { relays: {} }");
}

TEST(RelayMap, LastConfigurationPerUrlWinsAndUrlsListBytewise) {
  // The three entries for b.example are neither adjacent nor in URL order, so the map has to sort
  // before it can drop duplicates. Five configurations leave three entries, and port 3 shows that
  // the last one was kept.
  const RelayMap map({config("https://b.example/", 1), config("https://a.example/", 7842),
                      config("https://b.example/", 2), config("https://a.example/path/"),
                      config("https://b.example/", 3)});
  EXPECT_EQ(map.len(), 3u);
  ASSERT_NE(map.get(url("https://b.example/")), nullptr);
  EXPECT_EQ(map.get(url("https://b.example/"))->quic, RelayQuicConfig{3});
  std::vector<std::string> texts;
  for (const auto& u : map.urls()) texts.push_back(u.as_str());
  // "https://a.example/" is a prefix of "https://a.example/path/" and sorts first.
  EXPECT_EQ(texts, (std::vector<std::string>{"https://a.example/", "https://a.example/path/", "https://b.example/"}));
  const auto relays = map.relays();
  ASSERT_EQ(relays.size(), 3u);
  // Both listings walk the same ordered map, so position i names the same relay in each.
  for (std::size_t i = 0; i < relays.size(); ++i) EXPECT_EQ(relays[i]->url.as_str(), texts[i]);
  EXPECT_EQ(relays[0]->quic, RelayQuicConfig{7842});
  EXPECT_FALSE(relays[1]->quic.has_value());

  const RelayMap copy = map;  // a handle on the same map
  // Compares pointers, not contents: equality shows that the copy returns the very same
  // configuration object.
  EXPECT_EQ(copy.get(url("https://a.example/")), map.get(url("https://a.example/")));
  EXPECT_EQ(copy.urls(), map.urls());
  EXPECT_EQ(copy.debug(), map.debug());
}

TEST(RelayMap, LookupIsExactOnTheUrlText) {
  const RelayMap map({config("https://a.example/path/")});
  EXPECT_TRUE(map.contains(url("https://a.example/path/")));
  // RelayUrl adds the final "/" itself, so a URL can differ only by one from a plain URL text.
  auto without = base::url::Url::parse("https://a.example/path");
  ASSERT_TRUE(without.has_value());
  // The result is dereferenced directly, so this line also relies on the lookup finding an entry.
  EXPECT_EQ(map.get(pemu_base::RelayUrl::from_url(*without))->url.as_str(), "https://a.example/path/");
  EXPECT_FALSE(map.contains(url("https://a.example/path//")));  // one more trailing slash: another relay
  EXPECT_FALSE(map.contains(url("https://a.example/path/x/")));
  // The scheme is part of the compared text, so http and https name different relays.
  EXPECT_FALSE(map.contains(url("http://a.example/path/")));
}

TEST(RelayConfig, DebugFormRedactsTheToken) {
  // Port 0 is expected to print as 0: the debug form shows the configured value and does not put
  // in the default port.
  RelayConfig c = config("https://a.example/", 0);
  c.auth_token = AuthToken("s3cret-token");
  EXPECT_EQ(c.to_string(), "https://a.example/");
  const std::string debug = c.debug();
  EXPECT_EQ(debug,
            "RelayConfig { url: RelayUrl(\"https://a.example/\"), quic: Some(RelayQuicConfig { port: 0 }), "
            "auth_token: <redacted> }");
  // The map's debug text embeds that of each configuration, so the token must be absent there too.
  EXPECT_EQ(RelayMap({c}).debug().find("s3cret"), std::string::npos);
  // A missing token prints as None, not as redacted, so the debug text still shows whether one is
  // configured.
  EXPECT_EQ(config("https://a.example/").debug(),
            "RelayConfig { url: RelayUrl(\"https://a.example/\"), quic: None, auth_token: None }");
}

}  // namespace
}  // namespace pemu::relay
