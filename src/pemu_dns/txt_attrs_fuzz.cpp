// Fuzz target: TXT attribute parsing of looked-up records. The input is split at 0x00 bytes into records (the
// first piece is the queried name); what parses re-encodes to texts that parse to the same attributes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pemu_base/testing/allocation_cap.hpp"  // no allocation above 1 MiB
#include "pemu_dns/txt_attrs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const pemu_base::testing::AllocationCapArmed cap;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const auto z = in.find('\0', at);
    pieces.push_back(in.substr(at, z == std::string_view::npos ? std::string_view::npos : z - at));
    if (z == std::string_view::npos) break;
    at = z + 1;
  }
  std::vector<pemu_dns::TxtRecordData> records;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    pemu_dns::TxtRecordData r;
    for (std::size_t at = 0; at < pieces[i].size(); at += 255) r.strings.emplace_back(pieces[i].substr(at, 255));
    records.push_back(std::move(r));
  }
  auto attrs = pemu_dns::TxtAttrs::from_txt_lookup(pieces[0], records);
  if (!attrs) return 0;
  std::vector<pemu_dns::TxtRecordData> again;
  for (const auto& t : attrs->to_txt_strings()) again.push_back(pemu_dns::TxtRecordData{{t}});
  auto back = pemu_dns::TxtAttrs::from_txt_lookup(pieces[0], again);
  if (!back || !(*back == *attrs)) std::abort();
  const auto info = pemu_dns::endpoint_info_from_attrs(*attrs);
  if (info.endpoint_id != attrs->endpoint_id()) std::abort();
  return 0;
}
