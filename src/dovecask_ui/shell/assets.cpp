#include "dovecask_ui/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace dovecask::ui::shell {

namespace {

constexpr size_t kStaging = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

const HashSource kSharedHashes[] = {{HashKind::Script, embedded::script_hash_source}};
const PageHashes kPerPageHashes[] = {{"/index.html", {}}};

}  // namespace

std::optional<std::vector<uint8_t>> decode_brotli(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(stream.size());
  std::array<uint8_t, kStaging> in_buf;
  std::array<uint8_t, kStaging> out_buf;
  size_t consumed = 0;  // bytes of `stream` moved into the input staging buffer
  size_t avail_in = 0;
  const uint8_t* next_in = in_buf.data();
  for (;;) {
    if (avail_in == 0 && consumed < stream.size()) {
      const size_t n = std::min(kStaging, stream.size() - consumed);
      std::memcpy(in_buf.data(), stream.data() + consumed, n);
      consumed += n;
      next_in = in_buf.data();
      avail_in = n;
    }
    size_t avail_out = out_buf.size();
    uint8_t* next_out = out_buf.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), out_buf.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == stream.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

FrontEndAssets FrontEndAssets::embedded() {
  return FrontEndAssets({embedded::files, embedded::file_count}, kSharedHashes, kPerPageHashes);
}

std::optional<std::vector<uint8_t>> FrontEndAssets::get(std::string_view key) const {
  for (const StoredFile& file : files_) {
    if (file.key == key) return decode_brotli(file.stream);
  }
  return std::nullopt;
}

std::vector<HashSource> FrontEndAssets::page_hashes(std::string_view page_key) const {
  std::vector<HashSource> result(shared_hashes_.begin(), shared_hashes_.end());
  for (const PageHashes& page : per_page_hashes_) {
    if (page.page_key == page_key) result.insert(result.end(), page.hashes.begin(), page.hashes.end());
  }
  return result;
}

}  // namespace dovecask::ui::shell
