// Fuzz target: document tickets from text and from bytes. A parsed ticket writes a text that parses to an
// equal ticket, and is never without addresses.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pemu_docs/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pemu::docs::DocTicket;
  auto check = [](const DocTicket& t) {
    if (t.nodes.empty()) std::abort();
    auto again = DocTicket::parse(t.to_string());
    if (!again || !(*again == t)) std::abort();
  };
  if (auto t = DocTicket::parse(std::string_view(reinterpret_cast<const char*>(data), size))) check(*t);
  if (auto t = DocTicket::decode_bytes(std::span(data, size))) check(*t);
  return 0;
}
