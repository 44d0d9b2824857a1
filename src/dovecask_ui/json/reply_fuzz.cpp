// Fuzz target: the strict JSON reader and both answer parsers on any bytes. No crash, no exception, and the heap
// held for one input within a small multiple of its size; what was read writes back to text that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/testing/heap_peak.hpp"
#include "dovecask_ui/ai/bodies.hpp"
#include "dovecask_ui/ai/excerpts.hpp"
#include "dovecask_ui/json/read.hpp"
#include "dovecask_ui/json/write.hpp"

namespace {

// Bytes of heap per input byte while reading and parsing, and a floor for tiny inputs. The densest inputs
// ("[{},{},...]", "[0,0,...]") hold about 25 bytes of document per input byte at the peak of a vector's growth.
constexpr std::size_t kHeapPerByte = 40;
constexpr std::size_t kHeapFloor = 64 * 1024;

namespace ui = dovecask::ui;

// Reads and parses; the document read, or null.
nlohmann::json read_and_parse(std::string_view text) {
  auto doc = ui::json::read_strict(text);
  nlohmann::json reply = doc ? std::move(*doc) : nlohmann::json();
  (void)ui::ai::parse_openai(reply);
  (void)ui::ai::parse_anthropic(reply);
  (void)ui::ai::excerpt_from_json(reply);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    std::size_t peak = 0;
    nlohmann::json reply;
    {
      base::testing::HeapPeakWatch watch;
      reply = read_and_parse(text);
      peak = watch.peak();
    }
    if (peak > kHeapPerByte * size + kHeapFloor) {
      std::fprintf(stderr, "held %zu heap bytes for %zu input bytes\n", peak, size);
      std::abort();
    }
    // What the strict reader accepts, nlohmann's parser reads alike; what it refuses as a syntax error (before
    // any refusal of its own), nlohmann's parser refuses too, unless the text holds a NUL byte (where nlohmann's
    // parser stops reading, and the strict reader sees a character that is not JSON).
    {
      const auto ours = ui::json::read_strict(text);
      const auto theirs = nlohmann::json::parse(text, nullptr, false);
      const bool syntax = !ours && ours.error().kind() == ui::json::ReadError::Syntax &&
                          text.find('\0') == std::string_view::npos;
      if ((ours && (theirs.is_discarded() || *ours != theirs)) || (syntax && !theirs.is_discarded())) {
        std::fprintf(stderr, "the strict reader and nlohmann's parser disagree on:");
        for (const char c : text.substr(0, 256)) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
        std::fprintf(stderr, "\n");
        std::abort();
      }
    }
    if (!reply.is_null() && !ui::json::read_strict(ui::json::write_sorted(reply))) {
      std::fprintf(stderr, "written JSON does not read again\n");
      std::abort();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exception: %s\n", e.what());
    std::abort();
  }
  return 0;
}
