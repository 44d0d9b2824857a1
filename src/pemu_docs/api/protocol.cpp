// The request protocol's debug forms, the share options' address filter and the serialisable error.
#include "pemu_docs/api/protocol.hpp"

#include <cstdio>

namespace pemu::docs::api {

namespace {

// Values longer than this show only their start and their length.
constexpr size_t kShownValueBytes = 64;

// Turns arbitrary bytes into printable one-line ASCII, so that a key with line breaks or binary
// data cannot split a log record. The bytes 61 0a ff, for example, become a\n\xff.
void append_escaped(std::string& out, std::span<const uint8_t> bytes) {
  for (const uint8_t c : bytes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Space to '~' is printed as it is. 0x7f is a control character and bytes from 0x80 up are
        // not ASCII, so both take the hexadecimal form.
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          // Five characters are exactly enough: a backslash, x, two digits and the terminating
          // zero. A uint8_t never needs more than two digits.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
}

// b"..." with escapes.
std::string bytes_debug(const Bytes& b) {
  // Keys and prefixes come here directly and are shown in full whatever their length; only values
  // are shortened.
  std::string out = "b\"";
  append_escaped(out, b.span());
  return out + "\"";
}

// A value may be large: b"<start>".. (<n> bytes) beyond kShownValueBytes.
std::string value_debug(const Bytes& b) {
  // A value of exactly 64 bytes is still shown whole, while one of 65 shows its first 64 followed
  // by .. (65 bytes). The check also guarantees that first() below never asks for more bytes than
  // there are.
  if (b.size() <= kShownValueBytes) return bytes_debug(b);
  std::string out = "b\"";
  append_escaped(out, b.span().first(kShownValueBytes));
  return out + "\".. (" + std::to_string(b.size()) + " bytes)";
}

std::string peers_debug(const std::vector<pemu_base::EndpointAddr>& peers) {
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) out += (i ? ", " : "") + peers[i].debug();
  return out + "]";
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string_view debug(ShareMode mode) { return mode == ShareMode::Write ? "Write" : "Read"; }

std::string_view AddrInfoOptions::debug() const {
  switch (kind_) {
    case Id: return "Id";
    case RelayAndAddresses: return "RelayAndAddresses";
    case Relay: return "Relay";
    case Addresses: return "Addresses";
  }
  // Reached only if kind_ holds none of the four values. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a newly added kind.
  return "Id";
}

// The node id is kept in each case, and the option decides only which addresses go with it. From
// one relay and one IP address, Relay keeps the first, Addresses the second, RelayAndAddresses
// both, and Id neither, because no condition matches it.
pemu_base::EndpointAddr AddrInfoOptions::apply(const pemu_base::EndpointAddr& addr) const {
  pemu_base::EndpointAddr out(addr.id());
  for (const auto& a : addr.addrs()) {
    const bool keep = kind_ == RelayAndAddresses || (kind_ == Relay && a.relay()) || (kind_ == Addresses && a.ip());
    if (keep) out.add(a);
  }
  return out;
}

// Rebuilds the error from its messages alone, keeping their order but nothing else the original
// may carry.
Error serializable(const Error& error) {
  std::vector<std::string> chain;
  // The walk starts at the error itself, so the list has at least one message and back() is valid.
  for (const Error* c = &error; c; c = c->cause()) chain.push_back(c->message());
  Error out(chain.back());
  // Wraps from the innermost cause outwards: for A caused by B caused by C, out starts as C, then
  // becomes B(C), then A(B(C)). Testing i before decrementing it keeps the unsigned index from
  // wrapping, and a single message skips the loop.
  for (size_t i = chain.size() - 1; i-- > 0;) out = Error(chain[i], out);
  return out;
}

std::string OpenRequest::debug() const { return "OpenRequest { doc_id: " + doc_id.debug() + " }"; }
std::string CloseRequest::debug() const { return "CloseRequest { doc_id: " + doc_id.debug() + " }"; }
std::string StatusRequest::debug() const { return "StatusRequest { doc_id: " + doc_id.debug() + " }"; }
std::string ListRequest::debug() const { return "ListRequest"; }
std::string CreateRequest::debug() const { return "CreateRequest"; }
std::string DropRequest::debug() const { return "DropRequest { doc_id: " + doc_id.debug() + " }"; }
// This text ends up in the trace log, so it relies on the capability's debug form showing a short
// id in place of the secret.
std::string ImportRequest::debug() const { return "ImportRequest { capability: " + capability.debug() + " }"; }
std::string SetRequest::debug() const {
  // The author's id, the key and up to 64 bytes of the stored content become readable in logs that
  // print this request.
  return "SetRequest { doc_id: " + doc_id.debug() + ", author_id: " + author_id.debug() + ", key: " +
         bytes_debug(key) + ", value: " + value_debug(value) + " }";
}
std::string SetHashRequest::debug() const {
  return "SetHashRequest { doc_id: " + doc_id.debug() + ", author_id: " + author_id.debug() + ", key: " +
         bytes_debug(key) + ", hash: " + hash.debug() + ", size: " + std::to_string(size) + " }";
}
std::string GetManyRequest::debug() const {
  return "GetManyRequest { doc_id: " + doc_id.debug() + ", query: " + query.debug() + " }";
}
std::string GetExactRequest::debug() const {
  return "GetExactRequest { doc_id: " + doc_id.debug() + ", key: " + bytes_debug(key) + ", author: " +
         author.debug() + ", include_empty: " + boolean(include_empty) + " }";
}
std::string DelRequest::debug() const {
  return "DelRequest { doc_id: " + doc_id.debug() + ", author_id: " + author_id.debug() + ", prefix: " +
         bytes_debug(prefix) + " }";
}
std::string StartSyncRequest::debug() const {
  return "StartSyncRequest { doc_id: " + doc_id.debug() + ", peers: " + peers_debug(peers) + " }";
}
std::string LeaveRequest::debug() const { return "LeaveRequest { doc_id: " + doc_id.debug() + " }"; }
std::string ShareRequest::debug() const {
  // The api:: qualifier is needed because inside a member function the name debug finds the member
  // first and hides the free function that takes a ShareMode.
  return "ShareRequest { doc_id: " + doc_id.debug() + ", mode: " + std::string(api::debug(mode)) +
         ", addr_options: " + std::string(addr_options.debug()) + " }";
}
std::string SubscribeRequest::debug() const { return "SubscribeRequest { doc_id: " + doc_id.debug() + " }"; }
std::string GetDownloadPolicyRequest::debug() const {
  return "GetDownloadPolicyRequest { doc_id: " + doc_id.debug() + " }";
}
std::string SetDownloadPolicyRequest::debug() const {
  return "SetDownloadPolicyRequest { doc_id: " + doc_id.debug() + ", policy: " + policy.debug() + " }";
}
std::string GetSyncPeersRequest::debug() const { return "GetSyncPeersRequest { doc_id: " + doc_id.debug() + " }"; }
std::string AuthorListRequest::debug() const { return "AuthorListRequest"; }
std::string AuthorCreateRequest::debug() const { return "AuthorCreateRequest"; }
std::string AuthorGetDefaultRequest::debug() const { return "AuthorGetDefaultRequest"; }
std::string AuthorSetDefaultRequest::debug() const {
  return "AuthorSetDefaultRequest { author_id: " + author_id.debug() + " }";
}
// Here `author` is a whole Author with its secret, so its debug form must stay limited to the
// short id.
std::string AuthorImportRequest::debug() const { return "AuthorImportRequest { author: " + author.debug() + " }"; }
std::string AuthorExportRequest::debug() const { return "AuthorExportRequest { author: " + author.debug() + " }"; }
std::string AuthorDeleteRequest::debug() const { return "AuthorDeleteRequest { author: " + author.debug() + " }"; }

std::string_view kind_name(const DocsMessage& message) {
  // kName belongs to the request type, not to the message, so the name is picked by whichever
  // alternative the variant holds.
  return std::visit([](const auto& m) { return std::decay_t<decltype(m.request)>::kName; }, message);
}

// Puts the kind in front of the request's own form, as in StartSync(StartSyncRequest { doc_id:
// ..., peers: [] }). The tests match log lines against this exact text, so a change of format here
// breaks them.
std::string debug(const DocsMessage& message) {
  return std::visit(
      [](const auto& m) {
        return std::string(std::decay_t<decltype(m.request)>::kName) + "(" + m.request.debug() + ")";
      },
      message);
}

}  // namespace pemu::docs::api
