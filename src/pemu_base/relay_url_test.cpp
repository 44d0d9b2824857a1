// Tests of relay URLs: the trailing-slash rule with its info event, and the canonical text for signatures.
#include "pemu_base/relay_url.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace pemu_base {
namespace {

// Collects the events of the relay URL target while alive.
class CapturedEvents {
 public:
  // Lets info events of this target through and adds a ring buffer of 16 messages to its logger.
  // The logger outlives this object, so the destructor has to undo both changes.
  CapturedEvents() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
    base::log::set_filter("warn,pemu_base::relay_url=info");
    logger_ = base::log::logger("pemu_base::relay_url");
    logger_->sinks().push_back(sink_);
  }
  ~CapturedEvents() {
    // Removes the last sink, which is ours only if nobody has added another since; captures must
    // therefore end in the reverse order of their creation. The filter goes back to the default,
    // not to whatever was set before.
    logger_->sinks().pop_back();
    base::log::set_filter(base::log::kDefaultFilter);
  }
  // The messages come back as formatted lines with the logger's own decoration, hence the
  // substring searches in the test.
  std::vector<std::string> messages() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST(RelayUrl, MissingSlashIsAddedWithOneInfoEventAndNoneWhenPresent) {
  struct Case {
    const char* text;
    const char* result;
    // Whether parsing must log exactly one event; false demands none at all.
    bool event;
  };
  const Case cases[] = {
      {"https://relay.example.net/relay", "https://relay.example.net/relay/", true},
      {"https://relay.example.net/relay?x=1#f", "https://relay.example.net/relay/?x=1#f", true},
      {"foo://h", "foo://h/", true},
      {"https://relay.example.net/relay/", "https://relay.example.net/relay/", false},
      {"https://relay.example.net", "https://relay.example.net/", false},  // the parser already gives "/"
      {"mailto:someone", "mailto:someone", false},                         // opaque path: left alone
      {"ws-http:/..", "ws-http:/", true},        // dot-segments leave an empty path without a host
      {"ws-http:/..?q#f", "ws-http:/?q#f", true},
      {"ws-http:/../", "ws-http:/", false},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case starts the count at zero, and it must exist before parse runs,
    // since the event is logged during parsing.
    CapturedEvents events;
    auto url = RelayUrl::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->as_str(), c.result);
    const auto msgs = events.messages();
    // Stops the test on a wrong count, so that msgs[0] below is not read from an empty vector.
    ASSERT_EQ(msgs.size(), c.event ? 1u : 0u) << c.text;
    if (c.event) {
      EXPECT_NE(msgs[0].find("Added a trailing slash to the relay URL's path"), std::string::npos);
      // The event carries the URL after the slash was added, so the expected result is searched
      // for, not the input.
      EXPECT_NE(msgs[0].find(std::string("url=") + c.result), std::string::npos) << msgs[0];
    }
  }
}

TEST(RelayUrl, SignatureCanonical) {
  struct Case {
    const char* text;
    std::optional<std::string> canonical;
  };
  // A port is dropped only when it is the default of the canonical scheme: ws with 443 becomes
  // http and keeps ":443", while https with 443 loses it. User info, query and fragment disappear.
  // One final dot is removed from the host, so "net.." still ends in a dot and gives nothing.
  const Case cases[] = {
      {"wss://relay.example.net./", "https://relay.example.net/"},
      {"wss://relay.example.net.:8443/", "https://relay.example.net:8443/"},
      {"ws://relay.example.net/", "http://relay.example.net/"},
      {"ws://relay.example.net:443/", "http://relay.example.net:443/"},
      {"wss://relay.example.net:80/", "https://relay.example.net:80/"},
      {"https://relay.example.net:443/a/b?q=1#frag", "https://relay.example.net/a/b/"},
      {"https://user:pw@relay.example.net/", "https://relay.example.net/"},
      {"http://192.168.0.1:3340/", "http://192.168.0.1:3340/"},
      {"https://[2001:DB8::1]/", "https://[2001:db8::1]/"},
      {"https://[::ffff:192.0.2.128]:8443/", "https://[::ffff:192.0.2.128]:8443/"},
      {"ftp://relay.example.net/", std::nullopt},
      {"foo://relay.example.net/", std::nullopt},
      {"https://relay.example.net../", std::nullopt},
      {"https://./", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = RelayUrl::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->signature_canonical(), c.canonical) << c.text;
  }
}

TEST(RelayUrl, TextFormsOrderAndSerialisedForm) {
  auto a = *RelayUrl::parse("https://a.example/");
  auto b = *RelayUrl::parse("https://a.example/x/");
  EXPECT_EQ(a.to_string(), "https://a.example/");
  EXPECT_EQ(a.debug(), "RelayUrl(\"https://a.example/\")");
  EXPECT_LT(a, b);  // a proper prefix first
  base::codec::Writer w;
  b.encode(w);
  const auto bytes = w.take();
  base::codec::Reader r(bytes);
  // The decoded URL has its own shared pointer, so equality is decided here by comparing the
  // texts.
  EXPECT_EQ(*RelayUrl::decode(r), b);

  // A relay URL without its slash decodes with it; a text that is no absolute URL fails.
  base::codec::Writer w2;
  // Both texts go into one buffer and are read back in order by the same reader.
  w2.str("https://a.example/x");
  w2.str("/relative");
  const auto bytes2 = w2.take();
  base::codec::Reader r2(bytes2);
  EXPECT_EQ(RelayUrl::decode(r2)->as_str(), "https://a.example/x/");
  EXPECT_FALSE(RelayUrl::decode(r2));

  // A text whose path the parser empties decodes with its slash, and what it writes back decodes the same.
  base::codec::Writer w3;
  // Writes the raw text directly, since encoding a RelayUrl would already include the slash.
  w3.str("ws-http:/..");
  const auto bytes3 = w3.take();
  base::codec::Reader r3(bytes3);
  auto dotted = RelayUrl::decode(r3);
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->as_str(), "ws-http:/");
  // The input had a slash after the scheme, so its path is hierarchical though empty, and the
  // slash rule applies.
  EXPECT_FALSE(dotted->url().has_opaque_path());
  EXPECT_TRUE(dotted->url().pathname().ends_with('/'));
  base::codec::Writer w4;
  dotted->encode(w4);
  const auto bytes4 = w4.take();
  base::codec::Reader r4(bytes4);
  EXPECT_EQ(*RelayUrl::decode(r4), *dotted);
}

}  // namespace
}  // namespace pemu_base
