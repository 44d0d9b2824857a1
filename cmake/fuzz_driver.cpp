// Runs a libFuzzer-style target without libFuzzer: every file of a corpus directory, then a seeded mutation loop.
//
//   <target> [--corpus DIR] [--runs N] [--seed S] [--max-len L] [FILE...]
//
// A crash or a sanitizer report ends the run with a non-zero status; the input that caused it is written to
// "crash-<seed>-<run>" in the working directory first, so a failure can be replayed by passing that file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where the current input is kept so that a crash leaves it behind.
std::string g_crash_name;
const Bytes* g_current = nullptr;

void save_current() {
  if (g_current == nullptr || g_crash_name.empty()) return;
  if (std::FILE* f = std::fopen(g_crash_name.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
  }
}

void run_one(const Bytes& input) {
  g_current = &input;
  // A copy of exactly the input's size, so that reads past the end are caught by the sanitizers.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() == 0 ? 1 : input.size()]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());  // an empty file has no data pointer
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  g_current = nullptr;
}

// One of a few classic mutations, applied in place.
void mutate(Bytes& b, std::mt19937_64& rng, const std::vector<Bytes>& corpus, std::size_t max_len) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  static constexpr std::uint64_t interesting[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff,
                                                  0x80000000, 0xffffffff, ~0ull, 0x40, 0x3fff, 0x4000};
  switch (rng() % 9) {
    case 0:  // flip a bit
      if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:  // set a random byte
      if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
      break;
    case 2:  // insert random bytes
      if (b.size() < max_len) {
        const std::size_t n = 1 + pick(std::min<std::size_t>(8, max_len - b.size()));
        Bytes ins(n);
        for (auto& x : ins) x = static_cast<std::uint8_t>(rng());
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), ins.begin(), ins.end());
      }
      break;
    case 3:  // erase a range
      if (!b.empty()) {
        const std::size_t at = pick(b.size());
        const std::size_t n = 1 + pick(std::min<std::size_t>(16, b.size() - at));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
      }
      break;
    case 4:  // duplicate a range
      if (!b.empty() && b.size() < max_len) {
        const std::size_t at = pick(b.size());
        const std::size_t n = 1 + pick(std::min({std::size_t{32}, b.size() - at, max_len - b.size()}));
        Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), chunk.begin(), chunk.end());
      }
      break;
    case 5:  // write an interesting value in 1, 2, 4 or 8 bytes, either order
      if (!b.empty()) {
        const std::uint64_t v = interesting[pick(std::size(interesting))];
        const std::size_t width = std::size_t{1} << pick(4);
        const std::size_t at = pick(b.size());
        const bool big = rng() & 1;
        for (std::size_t i = 0; i < width && at + i < b.size(); ++i) {
          const std::size_t shift = big ? (width - 1 - i) * 8 : i * 8;
          b[at + i] = static_cast<std::uint8_t>(shift < 64 ? v >> shift : 0);
        }
      }
      break;
    case 6:  // splice with another corpus entry
      if (!corpus.empty()) {
        const Bytes& other = corpus[pick(corpus.size())];
        const std::size_t cut = pick(b.size() + 1);
        const std::size_t from = pick(other.size() + 1);
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        if (b.size() > max_len) b.resize(max_len);
      }
      break;
    case 7:  // truncate
      b.resize(pick(b.size() + 1));
      break;
    default:  // add or subtract a small number at a byte
      if (!b.empty()) b[pick(b.size())] += static_cast<std::uint8_t>(static_cast<int>(rng() % 35) - 17);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::filesystem::path corpus_dir;
  std::uint64_t runs = 20000;
  std::uint64_t seed = 1;
  std::size_t max_len = 4096;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--corpus") corpus_dir = next();
    else if (a == "--runs") runs = std::strtoull(next(), nullptr, 10);
    else if (a == "--seed") seed = std::strtoull(next(), nullptr, 10);
    else if (a == "--max-len") max_len = std::strtoull(next(), nullptr, 10);
    else files.emplace_back(a);
  }
  if (const char* env = std::getenv("DC_FUZZ_RUNS")) runs = std::strtoull(env, nullptr, 10);

  std::vector<Bytes> corpus;
  if (!corpus_dir.empty() && std::filesystem::is_directory(corpus_dir)) {
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(corpus_dir))
      if (e.is_regular_file()) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) corpus.push_back(read_file(p));
  }
  for (const auto& p : files) corpus.push_back(read_file(p));

  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);
  g_crash_name = "crash-input";
  for (const auto& input : corpus) run_one(input);
  if (!files.empty()) {
    std::printf("ran %zu given inputs\n", files.size());
    return 0;
  }

  std::mt19937_64 rng(seed);
  Bytes current;
  for (std::uint64_t r = 0; r < runs; ++r) {
    if (r % 64 == 0 || current.empty()) current = corpus.empty() ? Bytes{} : corpus[rng() % corpus.size()];
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) mutate(current, rng, corpus, max_len);
    g_crash_name = "crash-" + std::to_string(seed) + "-" + std::to_string(r);
    run_one(current);
  }
  g_crash_name.clear();
  std::printf("fuzz: %zu corpus inputs, %llu mutated runs, seed %llu: no crash\n", corpus.size(),
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
  return 0;
}
