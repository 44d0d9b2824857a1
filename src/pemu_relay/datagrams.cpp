// Datagram batches: parsing a datagram body and splitting a batch into segments.
#include "pemu_relay/datagrams.hpp"

#include <algorithm>

#include "base/endian.hpp"

namespace pemu::relay {

// Turns a received body into a batch that shares the buffer's storage, and cuts batches into
// smaller ones by slicing. The body starts with an ECN byte, followed in batches by a big-endian
// 16-bit segment size. A segment size of 0 means a single datagram throughout, so parsing and
// splitting both have to keep that field in step with the contents.
std::expected<Datagrams, proto::Error> Datagrams::from_bytes(const SharedBytes& buf, std::size_t offset,
                                                             bool batch) {
  const std::size_t header = batch ? 3 : 1;
  // The offset is tested first so that the unsigned subtraction cannot wrap.
  if (offset > buf.size() || buf.size() - offset < header)
    return std::unexpected(proto::Error(proto::Error::InvalidFrame));
  const std::uint8_t* p = buf.data() + offset;
  Datagrams d;
  d.ecn = static_cast<Ecn>(p[0] & 0x03);
  if (batch) d.segment_size = base::endian::load_be<std::uint16_t>(p + 1);
  d.contents = buf.slice(offset + header);
  return d;
}

Datagrams Datagrams::take_segments(std::size_t n) {
  Datagrams taken;
  taken.ecn = ecn;
  if (segment_size == 0) {
    taken.contents = contents;
    contents = contents.slice(contents.size());
    return taken;
  }
  const std::size_t s = segment_size;
  // n * s without overflow: a product beyond the payload length is capped at it.
  const std::size_t len = n >= contents.size() / s + 1 ? contents.size() : std::min(n * s, contents.size());
  taken.contents = contents.slice(0, len);
  if (n >= 2 && len > s) taken.segment_size = segment_size;
  contents = contents.slice(len);
  // A remainder of at most one segment is a single datagram: the 600 bytes left in that example
  // lose their segment size.
  if (contents.size() <= s) segment_size = 0;
  return taken;
}

std::string Datagrams::debug_string() const {
  static constexpr const char* kEcn[] = {"None", "Ect1", "Ect0", "Ce"};
  std::string out = "Datagrams { ecn: ";
  out += kEcn[static_cast<int>(ecn) & 3];
  out += ", segment_size: ";
  out += segment_size ? "Some(" + std::to_string(segment_size) + ")" : std::string("None");
  out += ", contents: <" + std::to_string(contents.size()) + " bytes> }";
  return out;
}

}  // namespace pemu::relay
