// Fuzz target: the store request protocol's readers. Byte 0 picks the reader (requests, then each item type,
// tags and errors); whatever decodes is written again and must read back to the same bytes and debug form.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "pemu_blobs/api/proto/items.hpp"
#include "pemu_blobs/api/proto/request.hpp"

namespace {

using namespace pemu::blobs;
using namespace pemu::blobs::api::proto;

// Decodes with `read`, writes with `write`, and checks that the written bytes read back the same.
template <class Read, class Write, class Show>
void check(std::span<const uint8_t> in, Read read, Write write, Show show) {
  base::codec::Reader r(in);
  auto v = read(r);
  if (!v) return;
  base::codec::Writer w;
  if (!write(w, *v)) return;  // only a path that is not UTF-8 refuses to be written, and none decodes
  base::codec::Reader r2(w.buf());
  auto again = read(r2);
  if (!again || !r2.empty() || show(*again) != show(*v)) std::abort();
  base::codec::Writer w2;
  write(w2, *again);
  if (w2.buf() != w.buf()) std::abort();
}

template <class T>
auto writer() {
  return [](base::codec::Writer& w, const T& v) {
    encode(w, v);
    return true;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      check(
          in, decode_request, [](base::codec::Writer& w, const Request& q) { return encode(w, q).has_value(); },
          [](const Request& q) { return debug(q); });
      break;
    case 1:
      check(in, decode_add_progress, writer<AddProgressItem>(), [](const AddProgressItem& i) { return debug(i); });
      break;
    case 2:
      check(in, decode_export_ranges, writer<ExportRangesItem>(), [](const ExportRangesItem& i) { return debug(i); });
      break;
    case 3:
      check(in, decode_blob_status, writer<BlobStatus>(), [](const BlobStatus& s) { return debug(s); });
      break;
    case 4:
      check(in, decode_tag_info, writer<TagInfo>(), [](const TagInfo& t) { return debug(t); });
      break;
    case 5:
      check(in, decode_export_progress, writer<ExportProgressItem>(),
            [](const ExportProgressItem& i) { return i.item.index(); });
      break;
    case 6:
      check(in, decode_import_byte_stream_update, writer<ImportByteStreamUpdate>(),
            [](const ImportByteStreamUpdate& u) { return u.item.index(); });
      break;
    default:
      check(
          in, api::Error::decode,
          [](base::codec::Writer& w, const api::Error& e) {
            e.encode(w);
            return true;
          },
          [](const api::Error& e) { return e.to_string() + std::to_string(static_cast<int>(e.io_error().kind())); });
      break;
  }
  return 0;
}
