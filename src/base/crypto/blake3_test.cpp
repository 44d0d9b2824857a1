// Tests of BLAKE3: stored vectors made with b3sum, live comparisons with b3sum, every back end against the
// portable one, the tree operations and multi-threaded hashing.
#include "base/crypto/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/encoding.hpp"

namespace base::crypto::blake3 {
namespace {

// Bytes count 0 to 250 and start over, so v[251] is 0 again. The period is odd, so neighbouring
// blocks and chunks differ. The stored digests are for exactly this input.
std::vector<uint8_t> pattern_input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
  return v;
}

// The same seed gives the same bytes on every run, so a failing length can be reproduced. Each
// byte is the low eight bits of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Lower case, high half of the byte first, so that the result compares directly with the stored
// strings and with b3sum's output.
std::string hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Back ends this CPU cannot run are left out, so the loops over the result pass on any machine but
// cover only what it supports.
std::vector<Backend> supported_backends() {
  std::vector<Backend> out;
  for (Backend b : {Backend::Portable, Backend::Sse41, Backend::Avx2, Backend::Avx512})
    if (backend_supported(b)) out.push_back(b);
  return out;
}

// Restores the detected back end when a test that forces one ends.
struct ScopedBackend {
  // The choice is shared state: hash() and Hasher take no back end argument and follow whichever
  // was forced last. Keep the object alive for as long as the forced back end is needed.
  explicit ScopedBackend(Backend b) { EXPECT_TRUE(force_backend(b)) << backend_name(b); }
  ~ScopedBackend() { force_backend(detected_backend()); }
};

// Runs b3sum on a file holding `data`; `args` are extra options. The key for --keyed goes on standard input.
std::string b3sum(std::span<const uint8_t> data, const std::string& args, std::span<const uint8_t> key = {}) {
  // mkstemp writes the final name into this array, so it must be a writable buffer and not a
  // pointer to a literal.
  char path[] = "/tmp/dc_blake3_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  size_t done = 0;
  // write may take fewer bytes than asked, so it goes on from `done`. The break on an error keeps
  // the loop from running forever.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    EXPECT_GT(n, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  std::string key_path;
  // --no-names leaves only the hex digest in the output, ready to compare once the newline is
  // trimmed.
  std::string cmd = "b3sum --no-names " + args + " " + path;
  if (!key.empty()) {
    key_path = std::string(path) + ".key";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // shell opens the file for b3sum.
    std::ofstream(key_path, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
    cmd += " < " + key_path;
  }
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // A non-zero status, such as the shell's when b3sum is not installed, fails the test here
    // instead of leaving only a puzzling digest mismatch.
    EXPECT_EQ(pclose(p), 0) << cmd;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  unlink(path);
  if (!key_path.empty()) unlink(key_path.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Vectors {
  std::string key;
  std::string context;
  nlohmann::json cases;
};

Vectors load_vectors() {
  std::ifstream f(std::string(DC_TESTDATA_DIR) + "/blake3_vectors.json");
  EXPECT_TRUE(f.good());
  nlohmann::json doc = nlohmann::json::parse(f);
  return {doc["key"].get<std::string>(), doc["context_string"].get<std::string>(), doc["cases"]};
}

// A view, not a copy: `key` must outlive the span and hold at least KEY_LEN bytes, which nothing
// here checks. StoredVectorsOnEveryBackend asserts the size of the loaded key first.
std::span<const uint8_t, KEY_LEN> key_bytes(const std::string& key) {
  return std::span<const uint8_t, KEY_LEN>(reinterpret_cast<const uint8_t*>(key.data()), KEY_LEN);
}

TEST(Blake3, StoredVectorsOnEveryBackend) {
  Vectors v = load_vectors();
  ASSERT_EQ(v.key.size(), KEY_LEN);
  // Guards against a truncated vector file, with which the loop below would quietly test less.
  ASSERT_EQ(v.cases.size(), 35u);
  for (Backend backend : supported_backends()) {
    ScopedBackend scoped(backend);
    for (const auto& c : v.cases) {
      size_t n = c["input_len"].get<size_t>();
      SCOPED_TRACE(std::string(backend_name(backend)) + " length " + std::to_string(n));
      std::vector<uint8_t> input = pattern_input(n);
      std::string want_hash = c["hash"], want_keyed = c["keyed_hash"], want_derive = c["derive_key"];

      // The stored strings hold extended output. Its first 32 bytes, 64 hex digits, are the
      // ordinary hash.
      EXPECT_EQ(hex(hash(input)), want_hash.substr(0, 64));
      // Two hex digits make one byte. The buffer is used again for the keyed and derived outputs,
      // so the three strings of a case must be equally long.
      std::vector<uint8_t> xof(want_hash.size() / 2);
      Hasher().update(input).finalize(xof);
      EXPECT_EQ(hex(xof), want_hash);

      EXPECT_EQ(hex(keyed_hash(key_bytes(v.key), input)), want_keyed.substr(0, 64));
      Hasher::keyed(key_bytes(v.key)).update(input).finalize(xof);
      EXPECT_EQ(hex(xof), want_keyed);

      derive_key(v.context, input, xof);
      EXPECT_EQ(hex(xof), want_derive);

      // Byte-at-a-time and uneven pieces give the same result as one update.
      Hasher bytewise;
      for (uint8_t b : input) bytewise.update({&b, 1});
      EXPECT_EQ(hex(bytewise.finalize()), want_hash.substr(0, 64));
      Hasher pieces;
      // `at` moves by the old step before the step grows: pieces of 1, 10, 37, 118, 361 and 1090
      // bytes start at 0, 1, 11, 48, 166 and 527. They end inside blocks and chunks, and the min
      // cuts the last one to fit.
      for (size_t at = 0, step = 1; at < n; at += step, step = step * 3 + 7)
        pieces.update(std::span(input).subspan(at, std::min(step, n - at)));
      EXPECT_EQ(hex(pieces.finalize()), want_hash.substr(0, 64));

      // Seeking in the extendable output.
      OutputReader reader = Hasher().update(input).finalize_xof();
      // Output comes in 64-byte blocks, so position 67 is byte 3 of the second block: the reader
      // must both skip a block and start within one.
      reader.set_position(67);
      std::vector<uint8_t> tail(xof.size() - 67);
      reader.fill(tail);
      EXPECT_EQ(hex(tail), want_hash.substr(2 * 67));
      EXPECT_EQ(reader.position(), xof.size());
    }
  }
}

TEST(Blake3, RandomLengthsAgainstB3sum) {
  // A fixed seed, so every run draws the same lengths and contents.
  std::mt19937_64 rng(20261213);
  const std::string key = "0123456789abcdef0123456789abcdef";
  for (int i = 0; i < 10; ++i) {
    // Three inputs below 70000 bytes, then seven of up to 6 MiB, long enough to give several
    // threads work.
    size_t n = i < 3 ? rng() % 70000 : rng() % (6u << 20);
    std::vector<uint8_t> input = random_bytes(n, rng());
    SCOPED_TRACE("length " + std::to_string(n));
    EXPECT_EQ(hex(hash(input)), b3sum(input, ""));
    EXPECT_EQ(hex(hash_parallel(input, 4)), b3sum(input, ""));
    // Rounds 0, 3, 6 and 9 only, since each of these checks starts b3sum once more.
    if (i % 3 == 0) {
      // 1000 bytes is 15 whole output blocks and 40 bytes of a sixteenth, so the end of the output
      // falls inside a block.
      std::vector<uint8_t> xof(1000);
      Hasher().update(input).finalize(xof);
      EXPECT_EQ(hex(xof), b3sum(input, "--length 1000"));
      EXPECT_EQ(hex(keyed_hash(key_bytes(key), input)),
                b3sum(input, "--keyed", std::span<const uint8_t>(key_bytes(key))));
      std::vector<uint8_t> derived(32);
      derive_key("dovecask live test", input, derived);
      EXPECT_EQ(hex(derived), b3sum(input, "--derive-key 'dovecask live test'"));
    }
  }
}

// The portable results serve as the reference. The fixed lengths lie at and around multiples of 4,
// 8, 16 and 32 chunks, where full batches give way to leftovers.
TEST(Blake3, EveryBackendAgreesWithPortable) {
  std::mt19937_64 rng(7);
  std::vector<size_t> lengths = {1024 * 3,      1024 * 4,      1024 * 8 + 1,   1024 * 16,      1024 * 17 - 1,
                                 1024 * 31,     1024 * 32,     1024 * 33 + 5,  1024 * 100 + 9, 1 << 20,
                                 (1 << 20) + 1, 3 * (1 << 20) - 17};
  for (int i = 0; i < 6; ++i) lengths.push_back(rng() % (4u << 20));
  for (size_t n : lengths) {
    std::vector<uint8_t> input = random_bytes(n, n);
    Hash want;
    ChainingValue want_offset;
    {
      // The inner block ends this object's life, and so the forced back end, before the loop below
      // forces others.
      ScopedBackend portable(Backend::Portable);
      want = hash(input);
      // Chunk counters that cross 2^32 inside one batch of lanes.
      Hasher h;
      // The first chunk has counter 2^32 - 5, so the sixth is the first whose high counter word is
      // 1. Inputs of three and four chunks stop short of that.
      ASSERT_TRUE(h.set_input_offset(((uint64_t{1} << 32) - 5) * CHUNK_LEN));
      h.update(input);
      // Input that starts at an offset is only part of a message, so its chaining value is
      // compared and not a root hash.
      want_offset = h.finalize_non_root();
    }
    for (Backend backend : supported_backends()) {
      ScopedBackend scoped(backend);
      SCOPED_TRACE(std::string(backend_name(backend)) + " length " + std::to_string(n));
      EXPECT_EQ(hash(input), want);
      EXPECT_EQ(hash_parallel(input, 3), want);
      Hasher h;
      ASSERT_TRUE(h.set_input_offset(((uint64_t{1} << 32) - 5) * CHUNK_LEN));
      h.update(input);
      EXPECT_EQ(h.finalize_non_root(), want_offset);
    }
  }
}

TEST(Blake3, CounterCarryAcrossLanes) {
  // Sixteen chunks whose counters run from 2^32 - 8 to 2^32 + 7: the high counter word changes inside a batch.
  std::vector<uint8_t> input = random_bytes(16 * CHUNK_LEN, 99);
  const uint64_t first = (uint64_t{1} << 32) - 8;
  std::vector<ChainingValue> want;
  for (size_t c = 0; c < 16; ++c) {
    // Each chunk is hashed alone with its full 64-bit counter, so these reference values do not
    // depend on how chunks are batched.
    ChunkState chunk(Mode::hash(), first + c);
    chunk.update(std::span(input).subspan(c * CHUNK_LEN, CHUNK_LEN));
    want.push_back(chunk.chaining_value());
  }
  // Build the subtree from the chunk values and compare with the hasher at that offset on every back end.
  std::vector<ChainingValue> level = want;
  // Sixteen values shrink to 8, 4, 2 and 1. The count stays even until the end, so level[i + 1]
  // exists; another chunk count that is no power of two would read past the end.
  while (level.size() > 1) {
    std::vector<ChainingValue> up;
    for (size_t i = 0; i < level.size(); i += 2) up.push_back(parent_cv(level[i], level[i + 1], false));
    level = up;
  }
  for (Backend backend : supported_backends()) {
    ScopedBackend scoped(backend);
    Hasher h;
    // The offset is in bytes while `first` counts chunks, hence the product.
    ASSERT_TRUE(h.set_input_offset(first * CHUNK_LEN));
    h.update(input);
    EXPECT_EQ(h.finalize_non_root(), level[0]) << backend_name(backend);
  }
}

TEST(Blake3, TreeOperationsRebuildTheHash) {
  // Five chunks and a bit: the left-balanced tree is ((c0 c1) (c2 c3)) (c4 c5).
  std::vector<uint8_t> input = random_bytes(5 * CHUNK_LEN + 100, 3);
  std::vector<ChainingValue> chunk_cvs;
  // 5220 bytes give six chunks: five full ones and a last one of 100 bytes.
  for (size_t c = 0; c * CHUNK_LEN < input.size(); ++c) {
    ChunkState chunk(Mode::hash(), c);
    size_t len = std::min(CHUNK_LEN, input.size() - c * CHUNK_LEN);
    EXPECT_TRUE(chunk.update(std::span(input).subspan(c * CHUNK_LEN, len)));
    EXPECT_EQ(chunk.len(), len);
    chunk_cvs.push_back(chunk.chaining_value());
  }
  ASSERT_EQ(chunk_cvs.size(), 6u);
  // The left side takes the largest power of two below the chunk count, 4 of 6, and the right side
  // takes the other two.
  ChainingValue left = parent_cv(parent_cv(chunk_cvs[0], chunk_cvs[1], false),
                                 parent_cv(chunk_cvs[2], chunk_cvs[3], false), false);
  ChainingValue right = parent_cv(chunk_cvs[4], chunk_cvs[5], false);
  // Only the topmost parent is marked as root. The same two children without the mark give a
  // chaining value, as the last line of this test uses.
  EXPECT_EQ(parent_cv(left, right, true), hash(input));
  EXPECT_EQ(merge_subtrees_root(left, right, Mode::hash()), hash(input));

  // Subtrees hashed with an input offset give the same chaining values.
  Hasher first4;
  first4.update(std::span(input).first(4 * CHUNK_LEN));
  EXPECT_EQ(first4.finalize_non_root(), left);
  Hasher last2;
  // A chunk's counter goes into its value, so this hasher must number its chunks 4 and 5. Starting
  // from 0 it would not reproduce `right`.
  ASSERT_TRUE(last2.set_input_offset(4 * CHUNK_LEN));
  last2.update(std::span(input).subspan(4 * CHUNK_LEN));
  EXPECT_EQ(last2.finalize_non_root(), right);
  // count() covers only the bytes added, here 1124, and not the offset.
  EXPECT_EQ(last2.count(), input.size() - 4 * CHUNK_LEN);

  // A single chunk as root equals the plain hash; its extendable output equals the hasher's.
  ChunkState one(Mode::hash(), 0);
  one.update(std::span(input).first(500));
  EXPECT_EQ(one.root_hash(), hash(std::span(input).first(500)));
  // 100 bytes reach into a second output block, so more than the plain hash is compared.
  std::vector<uint8_t> a(100), b(100);
  one.root_output().fill(a);
  Hasher().update(std::span(input).first(500)).finalize(b);
  EXPECT_EQ(a, b);

  // Keyed parents differ from plain ones.
  const std::string key(32, 'k');
  // The children are the same unkeyed values on both sides, so the difference comes from the
  // parent step alone.
  EXPECT_NE(merge_subtrees_root(left, right, Mode::keyed(key_bytes(key))), hash(input));
  EXPECT_EQ(merge_subtrees_non_root(left, right, Mode::hash()), parent_cv(left, right, false));
}

// Checks both forms of hash_subtrees_non_root, one contiguous input and separate pointers, against
// a Hasher placed at each subtree's offset.
TEST(Blake3, BatchesOfSubtreesMatchTheHasher) {
  for (Backend backend : supported_backends()) {
    ScopedBackend scoped(backend);
    for (uint64_t per : {uint64_t{1}, uint64_t{2}, uint64_t{16}, uint64_t{64}}) {
      // One subtree, three (fewer than the four SSE4.1 lanes) and seventeen (one more than
      // sixteen), so partly filled batches occur too.
      for (size_t count : {size_t{1}, size_t{3}, size_t{17}}) {
        std::vector<uint8_t> input = random_bytes(per * count * CHUNK_LEN, per + count);
        const uint64_t first = 5 * per;  // aligned to the subtree size
        std::vector<ChainingValue> got(count);
        ASSERT_TRUE(hash_subtrees_non_root(input, per, first, got));
        // The same subtrees each in memory of its own, in reverse order of allocation.
        std::vector<std::vector<uint8_t>> apart(count);
        std::vector<const uint8_t*> ptrs(count);
        // The test comes before the decrement, so the body sees count - 1 down to 0 and the
        // unsigned index never goes below zero there.
        for (size_t i = count; i-- > 0;) {
          apart[i].assign(input.begin() + static_cast<std::ptrdiff_t>(i * per * CHUNK_LEN),
                          input.begin() + static_cast<std::ptrdiff_t>((i + 1) * per * CHUNK_LEN));
          // `apart` already has its final size, so the stored pointers stay valid.
          ptrs[i] = apart[i].data();
        }
        std::vector<ChainingValue> got_apart(count);
        ASSERT_TRUE(hash_subtrees_non_root(std::span<const uint8_t* const>(ptrs), per, first, got_apart));
        for (size_t i = 0; i < count; ++i) {
          Hasher h;
          // With per = 16, `first` is 80 and subtree 2 starts at chunk 112.
          ASSERT_TRUE(h.set_input_offset((first + i * per) * CHUNK_LEN));
          h.update(std::span(input).subspan(i * per * CHUNK_LEN, per * CHUNK_LEN));
          EXPECT_EQ(got[i], h.finalize_non_root()) << backend_name(backend) << " " << per << " " << count << " " << i;
          EXPECT_EQ(got_apart[i], got[i]) << backend_name(backend) << " " << per << " " << count << " " << i;
        }
      }
    }
  }
  // Three chunks and one output slot: each call below breaks one rule and must return false.
  std::vector<uint8_t> input(3 * CHUNK_LEN);
  std::vector<ChainingValue> out(1);
  EXPECT_FALSE(hash_subtrees_non_root(input, 3, 0, out));  // not a power of two
  EXPECT_FALSE(hash_subtrees_non_root(input, 2, 0, out));  // not a whole number of subtrees
  EXPECT_FALSE(hash_subtrees_non_root(std::span(input).first(2 * CHUNK_LEN), 1, 0, out));  // out too small
  const uint8_t* one[1] = {input.data()};
  EXPECT_FALSE(hash_subtrees_non_root(std::span<const uint8_t* const>(one), 3, 0, out));  // not a power of two
  EXPECT_FALSE(hash_subtrees_non_root(std::span<const uint8_t* const>(one).first(0), 1, 0, out));  // sizes differ
}

TEST(Blake3, ChunkStateAndOffsetRules) {
  ChunkState chunk(Mode::hash(), 0);
  std::vector<uint8_t> input(CHUNK_LEN + 10, 1);
  // false means that not all bytes were taken: of 1034, the chunk keeps 1024 and the caller still
  // has the last 10.
  EXPECT_FALSE(chunk.update(input));  // only one chunk's worth is taken
  EXPECT_EQ(chunk.len(), CHUNK_LEN);

  Hasher h;
  EXPECT_FALSE(h.set_input_offset(1000));  // not a chunk boundary
  // 2048 is the start of chunk 2. The offset can be set only before any input, since the counters
  // of chunks already hashed cannot change.
  EXPECT_TRUE(h.set_input_offset(2048));
  h.update(std::span(input).first(5));
  EXPECT_FALSE(h.set_input_offset(4096));  // input already added
  h.reset();
  EXPECT_EQ(h.count(), 0u);
}

TEST(Blake3, ParallelHashingEqualsSequential) {
  // From empty input and one exact chunk up to 8 MiB plus seven chunks and 5 bytes, so the work
  // does not always divide evenly between threads.
  for (size_t n : {size_t{0}, size_t{1024}, size_t{300000}, size_t{(1 << 20) + 3}, size_t{5 << 20},
                   size_t{(8 << 20) + 1024 * 7 + 5}}) {
    std::vector<uint8_t> input = random_bytes(n, n + 1);
    Hash want = hash(input);
    // A thread count of 0 is accepted as well and must give the same hash; the number of threads
    // never shows in the result.
    for (unsigned threads : {1u, 2u, 3u, 8u, 0u}) EXPECT_EQ(hash_parallel(input, threads), want) << n << " " << threads;
    // After a partial chunk the parallel path still lines up with the chunk boundaries.
    Hasher h;
    // 777 bytes leave the first chunk 247 short, which the parallel call must fill first. For n =
    // 0 the min makes both pieces empty.
    h.update(std::span(input).first(std::min<size_t>(n, 777)));
    h.update_parallel(std::span(input).subspan(std::min<size_t>(n, 777)), 4);
    EXPECT_EQ(h.finalize(), want);
  }
}

}  // namespace
}  // namespace base::crypto::blake3
