// bench-deps: dovecask_ui PkgConfig::BROTLIENC
// The shell's asset store and admission. get of the page's script (decoded anew per request through 4 KiB staging
// buffers) against libbrotli's one-shot decode of the same stream into a buffer of the right size; the same for a
// 128 KiB script-like text, the size of a whole front end. An admission lookup of the granted names against an
// std::unordered_map lookup of the same names.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovecask_ui/shell/acl.hpp"
#include "dovecask_ui/shell/assets.hpp"
#include "report.hpp"

namespace shell = dovecask::ui::shell;

namespace {

volatile size_t sink;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per call of f, median of `rounds` bursts of `calls`; the two sides alternate bursts.
template <class A, class B>
std::pair<double, double> alternate(int rounds, int calls, A&& a, B&& b) {
  std::vector<double> ta, tb;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) a(i);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) b(i);
    auto t2 = std::chrono::steady_clock::now();
    ta.push_back(std::chrono::duration<double>(t1 - t0).count() / calls);
    tb.push_back(std::chrono::duration<double>(t2 - t1).count() / calls);
  }
  return {median(ta), median(tb)};
}

void bench_decode(const char* figure, std::span<const unsigned char> stream, size_t decoded_size, int calls,
                  const std::function<size_t()>& ours) {
  const auto [t_ours, t_peer] = alternate(
      15, calls, [&](int) { sink = ours(); },
      [&](int) {
        std::vector<uint8_t> out(decoded_size);
        size_t n = out.size();
        if (BrotliDecoderDecompress(stream.size(), stream.data(), &n, out.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
          std::abort();
        }
        sink = n;
      });
  std::printf("%s: ours %.2f us, one-shot %.2f us, ratio %.2f\n", figure, t_ours * 1e6, t_peer * 1e6,
              t_ours / t_peer);
  bench::record(figure, "us/get", t_ours * 1e6, "libbrotli one-shot decode into a sized buffer", t_peer * 1e6,
                bench::Better::Lower);
}

}  // namespace

int main() {
  const shell::FrontEndAssets assets = shell::FrontEndAssets::embedded();
  const std::string script_key = shell::embedded::script_key;
  std::span<const unsigned char> script_stream;
  for (const shell::StoredFile& f : assets.entries()) {
    if (f.key == script_key) script_stream = f.stream;
  }
  const size_t script_size = assets.get(script_key)->size();
  bench_decode("get of the page's script", script_stream, script_size, 2000,
               [&] { return assets.get(script_key)->size(); });

  // A 128 KiB script-like text, compressed as the build does (quality 11, 22-bit window).
  std::string text;
  for (int i = 0; text.size() < 128 * 1024; ++i) {
    text += "export function render" + std::to_string(i) + "(state, root) {\n  const el = document.createElement('div');\n"
            "  el.className = 'card card-" + std::to_string(i % 37) + "';\n  el.textContent = state.items[" +
            std::to_string(i * 7919 % 1000) + "]?.name ?? '';\n  root.append(el);\n  return el;\n}\n";
  }
  std::vector<uint8_t> big(BrotliEncoderMaxCompressedSize(text.size()));
  size_t big_size = big.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const uint8_t*>(text.data()),
                             &big_size, big.data())) {
    return 1;
  }
  big.resize(big_size);
  const shell::StoredFile big_files[] = {{"/big.js", big}};
  const shell::FrontEndAssets big_store(big_files, {}, {});
  bench_decode("get of a 128 KiB script", big, text.size(), 200, [&] { return big_store.get("/big.js")->size(); });

  // Admission of every granted name from the main window, in a shuffled order.
  std::vector<std::string> names;
  std::unordered_map<std::string_view, const shell::AllowedEntry*> map;
  for (const shell::AllowedEntry& e : shell::allowed_commands()) {
    names.emplace_back(e.bridge_name);
    map.emplace(e.bridge_name, &e);
  }
  for (size_t i = 0; i < names.size(); ++i) std::swap(names[i], names[(i * 31 + 7) % names.size()]);
  const shell::Caller caller{"main", "main", true};
  const int n = static_cast<int>(names.size());
  const auto [t_admit, t_map] = alternate(
      21, 200000,
      [&](int i) {
        const shell::Admission a = shell::admit(names[i % n], caller, nullptr);
        sink = static_cast<size_t>(a.verdict);
      },
      [&](int i) {
        const auto it = map.find(names[i % n]);
        sink = it == map.end() ? 0 : static_cast<size_t>(it->second->handled);
      });
  std::printf("admission lookup: ours %.1f ns, unordered_map %.1f ns, ratio %.2f\n", t_admit * 1e9, t_map * 1e9,
              t_admit / t_map);
  bench::record("admission of a granted plugin command", "ns/call", t_admit * 1e9,
                "std::unordered_map lookup of the same names", t_map * 1e9, bench::Better::Lower);
  return 0;
}
