#include "dovecask_ui/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dovecask::ui::shell {

namespace {

constexpr size_t kStaging = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The decoder's working memory, kept on each thread between decodes. A decoder allocates its ring buffer and, for
// every meta-block, its code tables, and frees them again; with every file decoded anew on every request, the heap's
// top would move up and down many times a request, and each move down is a system call that flushes the address
// translations of every CPU the process runs on. Blocks the decoder frees are kept for the next decode on the same
// thread instead (a few, bounded in bytes); the decoded files themselves are never kept.
class DecoderScratch {
 public:
  DecoderScratch() = default;
  DecoderScratch(const DecoderScratch&) = delete;
  DecoderScratch& operator=(const DecoderScratch&) = delete;
  ~DecoderScratch() {
    for (Header* h : kept_) std::free(h);
  }

  static void* allocate(void* opaque, size_t size) { return static_cast<DecoderScratch*>(opaque)->take(size); }
  static void release(void* opaque, void* address) {
    if (address != nullptr) static_cast<DecoderScratch*>(opaque)->give(header_of(address));
  }

 private:
  // Before every block, so that the payload keeps malloc's alignment.
  struct alignas(std::max_align_t) Header {
    size_t capacity;
  };
  static constexpr size_t kKeptBlocks = 16;
  static constexpr size_t kKeptBytes = 8u << 20;

  static Header* header_of(void* address) { return static_cast<Header*>(address) - 1; }

  void* take(size_t size) {
    // The smallest kept block that fits and wastes at most half of itself.
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      const size_t cap = (*it)->capacity;
      if (cap >= size && cap / 2 <= size && (best == kept_.end() || cap < (*best)->capacity)) best = it;
    }
    Header* h;
    if (best != kept_.end()) {
      h = *best;
      kept_bytes_ -= h->capacity;
      kept_.erase(best);
    } else {
      h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
      if (h == nullptr) return nullptr;
      h->capacity = size;
    }
    return h + 1;
  }

  void give(Header* h) {
    if (kept_.size() < kKeptBlocks && kept_bytes_ + h->capacity <= kKeptBytes) {
      kept_bytes_ += h->capacity;
      kept_.push_back(h);
      return;
    }
    std::free(h);
  }

  std::vector<Header*> kept_;
  size_t kept_bytes_ = 0;
};

const PageHashes kPerPageHashes[] = {{"/index.html", {}}};

// Every script's hash, shared by every page: a page may fetch any of them.
std::span<const HashSource> shared_script_hashes() {
  static const std::vector<HashSource> hashes = [] {
    std::vector<HashSource> all;
    for (size_t i = 0; i < embedded::script_hash_count; ++i) {
      all.push_back({HashKind::Script, embedded::script_hash_sources[i]});
    }
    return all;
  }();
  return hashes;
}

}  // namespace

std::optional<std::vector<uint8_t>> decode_brotli(std::span<const unsigned char> stream) {
  thread_local DecoderScratch scratch;
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(&DecoderScratch::allocate, &DecoderScratch::release, &scratch));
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
  return FrontEndAssets({embedded::files, embedded::file_count}, shared_script_hashes(), kPerPageHashes);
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
