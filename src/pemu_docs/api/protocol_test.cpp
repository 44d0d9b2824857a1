// The request protocol's values: the share options' address filter, the kinds' order and names, and debug
// forms that never show a secret.
#include "pemu_docs/api/protocol.hpp"

#include <gtest/gtest.h>

#include "pemu_docs/testing/ranger_sim.hpp"
#include "pemu_docs/testing/store_fixture.hpp"

namespace pemu::docs::api {
namespace {

using pemu_base::EndpointAddr;
using pemu_base::TransportAddr;

// Checks the protocol's plain values without an actor or a network. Small helpers build one fixed
// endpoint id and one address of each sort, and `message_of` wraps a request with an empty reply
// end and no log context. The tests then compare what `apply`, `index`, `kind_name`, `debug` and
// `serializable` return with results written out by hand. No test leaves state behind for another,
// so their order does not matter.
pemu_base::PublicKey peer_id() {
  std::array<uint8_t, 32> k;
  // A constant fill gives the same key, and so the same id, on each call; expected and actual
  // addresses can therefore be built separately and still compare equal.
  k.fill(3);
  return pemu_base::SecretKey::from_bytes(k).public_key();
}

TransportAddr relay() { return TransportAddr(*pemu_base::RelayUrl::parse("https://relay.example.invalid/")); }
TransportAddr ip4() { return TransportAddr(pemu_base::SocketAddr::v4_of({127, 0, 0, 1}, 4000)); }
TransportAddr ip6() { return TransportAddr(pemu_base::SocketAddr::v6_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4001)); }
TransportAddr custom() { return TransportAddr(*pemu_base::CustomAddr::parse("2a_01ff")); }

EndpointAddr addr(std::vector<TransportAddr> addrs) { return EndpointAddr(peer_id(), addrs); }

// Runs each row through the filter and compares whole endpoint addresses, so a changed id fails as
// well as a wrong address list.
TEST(AddrInfoOptions, ApplyKeepsTheIdAndTheChosenAddressesInSetOrder) {
  struct Case {
    const char* name;
    AddrInfoOptions options;
    std::vector<TransportAddr> in;
    std::vector<TransportAddr> out;
  };
  // The custom address survives only under RelayAndAddresses: Relay and Addresses each drop it,
  // since it is neither a relay URL nor an IP address. A filter that matches nothing, such as
  // Relay over two IP addresses, gives an empty list and still keeps the id.
  const std::vector<Case> cases = {
      {"id drops every address", AddrInfoOptions::Id, {relay(), ip4(), ip6(), custom()}, {}},
      {"id of no address", AddrInfoOptions::Id, {}, {}},
      {"relay of IP addresses only", AddrInfoOptions::Relay, {ip4(), ip6()}, {}},
      {"addresses of a relay only", AddrInfoOptions::Addresses, {relay()}, {}},
      {"everything, custom included", AddrInfoOptions::RelayAndAddresses, {relay(), ip4(), ip6(), custom()},
       {relay(), ip4(), ip6(), custom()}},
      {"relay drops IP and custom", AddrInfoOptions::Relay, {relay(), ip4(), custom()}, {relay()}},
      {"addresses drop relay and custom", AddrInfoOptions::Addresses, {relay(), ip6(), ip4(), custom()},
       {ip4(), ip6()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndpointAddr got = c.options.apply(addr(c.in));
    EXPECT_EQ(got.id(), peer_id());
    // The expected list passes through the same constructor as the input, so the last row may give
    // ip6 before ip4 and expect them the other way round.
    EXPECT_EQ(got, addr(c.out));
    // This count comes from the table and not from a built address, so an entry lost while
    // constructing both sides would still fail.
    EXPECT_EQ(got.addrs().size(), c.out.size());
  }
}

TEST(AddrInfoOptions, CasesPrintAsTheirNames) {
  EXPECT_EQ(AddrInfoOptions(AddrInfoOptions::Id).debug(), "Id");
  EXPECT_EQ(AddrInfoOptions(AddrInfoOptions::RelayAndAddresses).debug(), "RelayAndAddresses");
  EXPECT_EQ(AddrInfoOptions(AddrInfoOptions::Relay).debug(), "Relay");
  EXPECT_EQ(AddrInfoOptions(AddrInfoOptions::Addresses).debug(), "Addresses");
  EXPECT_EQ(debug(ShareMode::Read), "Read");
  EXPECT_EQ(debug(ShareMode::Write), "Write");
  // The numbers are pinned along with the names: renumbering the last case of either enum fails
  // here.
  EXPECT_EQ(static_cast<int>(ShareMode::Write), 1);
  EXPECT_EQ(static_cast<int>(AddrInfoOptions::Addresses), 3);
}

// One message of each kind, in protocol order, with its name.
template <class Req>
DocsMessage message_of(Req r) {
  // The empty braces suit both reply types that ReplySender can pick, one-shot or streamed.
  // Nothing receives on the other side, so these messages are good only for inspection.
  return DocsMessage(Message<Req>{std::move(r), {}, {}});
}

TEST(DocsMessage, KindsComeInProtocolOrderWithTheirNames) {
  const NamespaceId ns = testing::namespace_from_seed(1).id();
  const AuthorId au = testing::author_from_seed(1).id();
  std::vector<DocsMessage> all;
  // The order of these calls matters: position i in the list is later compared with the variant
  // index, so a new kind goes here at the same place as in DocsProtocol, and likewise in the names
  // below.
  all.push_back(message_of(OpenRequest{ns}));
  all.push_back(message_of(CloseRequest{ns}));
  all.push_back(message_of(StatusRequest{ns}));
  all.push_back(message_of(ListRequest{}));
  all.push_back(message_of(CreateRequest{}));
  all.push_back(message_of(DropRequest{ns}));
  all.push_back(message_of(ImportRequest{Capability(ns)}));
  all.push_back(message_of(SetRequest{ns, au, Bytes::copy_from(testing::bytes("k")), Bytes::copy_from(testing::bytes("v"))}));
  all.push_back(message_of(SetHashRequest{ns, au, Bytes(), Hash::empty(), 0}));
  // The one kind whose name is not its type name without the Request ending: GetManyRequest is
  // listed as "Get", at position 9.
  all.push_back(message_of(GetManyRequest{ns, store::Query::all()}));
  all.push_back(message_of(GetExactRequest{ns, Bytes(), au, false}));
  all.push_back(message_of(DelRequest{ns, au, Bytes()}));
  all.push_back(message_of(StartSyncRequest{ns, {}}));
  all.push_back(message_of(LeaveRequest{ns}));
  all.push_back(message_of(ShareRequest{ns, ShareMode::Read, AddrInfoOptions::Id}));
  all.push_back(message_of(SubscribeRequest{ns}));
  all.push_back(message_of(GetDownloadPolicyRequest{ns}));
  all.push_back(message_of(SetDownloadPolicyRequest{ns, store::DownloadPolicy()}));
  all.push_back(message_of(GetSyncPeersRequest{ns}));
  all.push_back(message_of(AuthorListRequest{}));
  all.push_back(message_of(AuthorCreateRequest{}));
  all.push_back(message_of(AuthorGetDefaultRequest{}));
  all.push_back(message_of(AuthorSetDefaultRequest{au}));
  all.push_back(message_of(AuthorImportRequest{testing::author_from_seed(2)}));
  all.push_back(message_of(AuthorExportRequest{au}));
  all.push_back(message_of(AuthorDeleteRequest{au}));
  const std::vector<std::string_view> names = {
      "Open",       "Close",     "Status",    "List",        "Create",           "Drop",
      "Import",     "Set",       "SetHash",   "Get",         "GetExact",         "Del",
      "StartSync",  "Leave",     "Share",     "Subscribe",   "GetDownloadPolicy", "SetDownloadPolicy",
      "GetSyncPeers", "AuthorList", "AuthorCreate", "AuthorGetDefault", "AuthorSetDefault", "AuthorImport",
      "AuthorExport", "AuthorDelete"};
  // Stops the test on a wrong count, because the loop and the checks after it index both lists by
  // fixed position. Adding a kind means raising this number too.
  ASSERT_EQ(all.size(), 26u);
  for (size_t i = 0; i < all.size(); ++i) {
    // For example, the ShareRequest pushed at position 14 must be alternative 14 of the variant
    // and be named "Share".
    EXPECT_EQ(all[i].index(), i);
    EXPECT_EQ(kind_name(all[i]), names[i]);
  }
  EXPECT_EQ(debug(all[0]), "Open(OpenRequest { doc_id: " + ns.debug() + " })");
  // A request without fields prints its bare type name, with no braces.
  EXPECT_EQ(debug(all[3]), "List(ListRequest)");
  EXPECT_EQ(debug(all[14]), "Share(ShareRequest { doc_id: " + ns.debug() + ", mode: Read, addr_options: Id })");
  EXPECT_EQ(debug(all[7]), "Set(SetRequest { doc_id: " + ns.debug() + ", author_id: " + au.debug() +
                               ", key: b\"k\", value: b\"v\" })");
}

// Checks each debug form twice: against its exact text, then by searching it for the full hex of
// both secrets.
TEST(DocsMessage, DebugFormsNeverShowASecret) {
  const NamespaceSecret ns = testing::namespace_from_seed(5);
  const Author author = testing::author_from_seed(6);
  const std::string ns_secret = ns.secret_hex();
  const std::string author_secret = author.secret_hex();
  const std::vector<std::string> forms = {
      debug(message_of(ImportRequest{Capability(NamespaceSecret::from_bytes(ns.to_bytes().bytes()))})),
      debug(message_of(AuthorImportRequest{Author::from_bytes(author.to_bytes().bytes())})),
  };
  EXPECT_EQ(forms[0], "Import(ImportRequest { capability: Write(NamespaceSecret(" + ns.id().fmt_short() + ")) })");
  EXPECT_EQ(forms[1], "AuthorImport(AuthorImportRequest { author: Author(" + author.id().fmt_short() + ") })");
  // Still catches a leaked secret if the exact texts above are ever edited to match a new format.
  for (const auto& f : forms) {
    EXPECT_EQ(f.find(ns_secret), std::string::npos) << f;
    EXPECT_EQ(f.find(author_secret), std::string::npos) << f;
  }
}

TEST(DocsMessage, LongValuesShowTheirStartAndLength) {
  const NamespaceId ns = testing::namespace_from_seed(1).id();
  const AuthorId au = testing::author_from_seed(1).id();
  // The key is three bytes, k, a newline and a quote; the last two must come out as backslash
  // escapes inside the quoted form.
  const std::string text = debug(message_of(SetRequest{ns, au, Bytes::copy_from(testing::bytes("k\n\"")),
                                                       Bytes::from_vector(std::vector<uint8_t>(100, 'x'))}));
  EXPECT_NE(text.find("key: b\"k\\n\\\"\""), std::string::npos) << text;
  // Of the 100 bytes only the first 64 are printed, followed by two dots and the full length.
  EXPECT_NE(text.find("value: b\"" + std::string(64, 'x') + "\".. (100 bytes)"), std::string::npos) << text;
}

TEST(SerializableError, KeepsTheMessageChain) {
  const Error e("outer", Error("middle", Error("inner")));
  const Error s = serializable(e);
  EXPECT_EQ(s.to_string(), "outer: middle: inner");
  // An assertion, since the next line dereferences the cause. The innermost message is checked
  // only through the joined text above.
  ASSERT_NE(s.cause(), nullptr);
  EXPECT_EQ(s.cause()->message(), "middle");
}

}  // namespace
}  // namespace pemu::docs::api
