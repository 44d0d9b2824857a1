// Fuzz target: the address-discovery stream as it arrives. Records are taken off the front one by one as a reader
// does; each decoded record must use no more than the bytes it was given and no more than the longest record,
// and encode back to exactly the bytes it used when its varint was minimal.
#include "pemu/net_report/qad_wire.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    auto r = pemu::net_report::decode_qad_record(in);
    if (!r || !r->has_value()) break;
    const auto& d = **r;
    if (d.used == 0 || d.used > in.size() || d.used > pemu::net_report::kQadRecordMax) std::abort();
    const auto again = pemu::net_report::encode_qad_record(d.record);
    if (again.size() > d.used) std::abort();  // the minimal varint is never longer than the one read
    auto back = pemu::net_report::decode_qad_record(again);
    if (!back || !back->has_value() || (*back)->record != d.record || (*back)->used != again.size()) std::abort();
    in = in.subspan(d.used);
  }
  return 0;
}
