// BLAKE3 modes, chunk states, parent merges, the incremental hasher and its multi-threaded subtree hashing.
#include "base/crypto/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto/blake3_impl.hpp"
#include "base/secret.hpp"

namespace base::crypto::blake3 {

using namespace detail;

namespace {

// Multi-threaded hashing cuts the input into about this many units per thread, each at least kMinUnitBytes.
constexpr uint64_t kUnitsPerThread = 8;
// Twice this size, 512 KiB, is also the smallest subtree for which compress_subtree_to_parent_node
// considers threads.
constexpr uint64_t kMinUnitBytes = 256 * 1024;
// At least 2, because compress_subtree_wide returns two chaining values even when the degree is 1.
// The stack buffers below are sized from this.
constexpr size_t kMaxCvs = std::max<size_t>(kMaxSimdDegree, 2);

void wipe(void* p, size_t n) { secure_zero(std::span<uint8_t>(static_cast<uint8_t*>(p), n)); }

// Plain hashing has no flags here and uses the public IV as its key, so its state is not wiped;
// the keyed and key-derivation modes are.
bool is_secret(uint8_t flags) { return (flags & (KEYED_HASH | DERIVE_KEY_MATERIAL | DERIVE_KEY_CONTEXT)) != 0; }

uint64_t largest_power_of_two_leq(uint64_t n) { return n == 0 ? 0 : std::bit_floor(n); }

}  // namespace

// Captures a tree node just before its last compression. That step differs between the root, which
// needs the ROOT flag, and other nodes, and which one a node is may not be known until the input
// ends. So the inputs are kept in an OutputReader: chaining_value finishes the node as a non-root,
// OutputReader::fill finishes it as the root.
struct OutputAccess {
  // Copies everything, so the reader does not depend on the source buffers. A short block is
  // padded with zeros, while block_len keeps the true length, which also enters the compression.
  static OutputReader make(const uint32_t cv[8], const uint8_t* block, uint8_t block_len, uint64_t counter,
                           uint8_t flags) {
    OutputReader o;
    std::memcpy(o.cv_, cv, sizeof o.cv_);
    std::memset(o.block_, 0, BLOCK_LEN);
    std::memcpy(o.block_, block, block_len);
    o.block_len_ = block_len;
    o.counter_ = counter;
    o.flags_ = flags;
    return o;
  }
  // Compresses a copy of cv_, leaving the reader unchanged and still usable as a root.
  static void chaining_value(const OutputReader& o, uint8_t out[OUT_LEN]) {
    uint32_t cv[8];
    std::memcpy(cv, o.cv_, sizeof cv);
    compress_in_place(cv, o.block_, o.block_len_, o.counter_, o.flags_);
    store_words(cv, out, 8);
  }
  // The buffered block is the chunk's last and gets CHUNK_END. A chunk of at most 64 bytes has
  // compressed nothing yet, so its one block carries CHUNK_START as well.
  static OutputReader chunk_output(const ChunkState& c) {
    return make(c.cv_, c.buf_, c.buf_len_, c.chunk_counter_, c.flags_ | c.start_flag() | CHUNK_END);
  }
  // A parent's block is its two 32-byte children side by side. It starts from the mode's key words
  // and uses counter 0 wherever it sits in the tree.
  static OutputReader parent_output(const uint8_t left[OUT_LEN], const uint8_t right[OUT_LEN], const Mode& mode) {
    uint8_t block[BLOCK_LEN];
    std::memcpy(block, left, OUT_LEN);
    std::memcpy(block + OUT_LEN, right, OUT_LEN);
    return make(mode.key_words(), block, BLOCK_LEN, 0, mode.flags() | PARENT);
  }
};

// --- Mode -----------------------------------------------------------------------------------------------------

Mode Mode::hash() {
  Mode m;
  std::memcpy(m.key_, IV, sizeof m.key_);
  m.flags_ = 0;
  return m;
}

Mode Mode::keyed(std::span<const uint8_t, KEY_LEN> key) {
  Mode m;
  load_words(key.data(), m.key_, 8);
  m.flags_ = KEYED_HASH;
  return m;
}

// Works in two stages: the context string is hashed under DERIVE_KEY_CONTEXT, and the 32-byte
// result becomes the key words for hashing the material under DERIVE_KEY_MATERIAL. The result is a
// key itself, hence the wipe.
Mode Mode::derive_key(std::string_view context) {
  Mode context_mode;
  std::memcpy(context_mode.key_, IV, sizeof context_mode.key_);
  context_mode.flags_ = DERIVE_KEY_CONTEXT;
  Hasher h(context_mode);
  h.update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  Hash context_key = h.finalize();
  Mode m;
  load_words(context_key.data(), m.key_, 8);
  m.flags_ = DERIVE_KEY_MATERIAL;
  secure_zero(context_key);
  return m;
}

Mode::~Mode() {
  if (is_secret(flags_)) wipe(key_, sizeof key_);
}

// --- OutputReader ---------------------------------------------------------------------------------------------

OutputReader::~OutputReader() {
  if (is_secret(flags_)) wipe(cv_, sizeof cv_);
}

// Writes the next out.size() bytes of root output and advances position_, so successive calls
// continue one stream. From position 70, a request for 100 bytes starts in block 1 at offset 6,
// takes 58 bytes, then 42 from block 2, and ends at 170.
void OutputReader::fill(std::span<uint8_t> out) {
  uint64_t block_counter = position_ / 64;
  size_t offset = position_ % 64;
  uint8_t buf[64];
  while (!out.empty()) {
    // The index of the output block replaces counter_ here, so each 64-byte piece is computed
    // independently of the ones before.
    compress_xof(cv_, block_, block_len_, block_counter, flags_ | ROOT, buf);
    size_t take = std::min(out.size(), 64 - offset);
    std::memcpy(out.data(), buf + offset, take);
    out = out.subspan(take);
    position_ += take;
    // Only the first block can start in the middle.
    offset = 0;
    ++block_counter;
  }
  if (is_secret(flags_)) wipe(buf, sizeof buf);
}

// --- ChunkState -----------------------------------------------------------------------------------------------

ChunkState::ChunkState(const Mode& mode, uint64_t chunk_counter) : chunk_counter_(chunk_counter), flags_(mode.flags()) {
  // cv_ starts as the key words and then changes with each compressed block.
  std::memcpy(cv_, mode.key_words(), sizeof cv_);
  std::memcpy(key_, mode.key_words(), sizeof key_);
}

ChunkState::~ChunkState() {
  if (is_secret(flags_)) {
    wipe(cv_, sizeof cv_);
    wipe(key_, sizeof key_);
    wipe(buf_, sizeof buf_);
  }
}

// Must be read before blocks_compressed_ is incremented, as the callers in update do.
uint8_t ChunkState::start_flag() const { return blocks_compressed_ == 0 ? CHUNK_START : 0; }

// Absorbs as much as the chunk still has room for and returns false if some input was left out;
// the caller must pass the rest to another chunk. A full buffer is compressed only once more input
// arrives, because the last block needs CHUNK_END. So 64 bytes stay buffered, while 65 compress
// one block and buffer one byte.
bool ChunkState::update(std::span<const uint8_t> input) {
  bool whole = true;
  if (input.size() > CHUNK_LEN - len()) {
    input = input.first(CHUNK_LEN - len());
    whole = false;
  }
  while (!input.empty()) {
    // More input follows, so the full buffer is not the chunk's last block.
    if (buf_len_ == BLOCK_LEN) {
      compress_in_place(cv_, buf_, BLOCK_LEN, chunk_counter_, flags_ | start_flag());
      ++blocks_compressed_;
      buf_len_ = 0;
    }
    // Whole blocks straight from the input, keeping the chunk's last block buffered.
    while (buf_len_ == 0 && input.size() > BLOCK_LEN) {
      compress_in_place(cv_, input.data(), BLOCK_LEN, chunk_counter_, flags_ | start_flag());
      ++blocks_compressed_;
      input = input.subspan(BLOCK_LEN);
    }
    size_t take = std::min(BLOCK_LEN - buf_len_, input.size());
    std::memcpy(buf_ + buf_len_, input.data(), take);
    buf_len_ = static_cast<uint8_t>(buf_len_ + take);
    input = input.subspan(take);
  }
  return whole;
}

// Finishes the chunk as a non-root node without changing the state; root_output is for a chunk
// that is the whole input.
ChainingValue ChunkState::chaining_value() const {
  ChainingValue cv;
  OutputAccess::chaining_value(OutputAccess::chunk_output(*this), cv.data());
  return cv;
}

OutputReader ChunkState::root_output() const { return OutputAccess::chunk_output(*this); }

Hash ChunkState::root_hash() const {
  Hash h;
  root_output().fill(h);
  return h;
}

// --- Parents --------------------------------------------------------------------------------------------------

ChainingValue merge_subtrees_non_root(const ChainingValue& left, const ChainingValue& right, const Mode& mode) {
  ChainingValue cv;
  OutputAccess::chaining_value(OutputAccess::parent_output(left.data(), right.data(), mode), cv.data());
  return cv;
}

// The parent is left uncompressed until fill adds ROOT, so the caller can read output of the
// length it wants.
OutputReader merge_subtrees_root_xof(const ChainingValue& left, const ChainingValue& right, const Mode& mode) {
  return OutputAccess::parent_output(left.data(), right.data(), mode);
}

Hash merge_subtrees_root(const ChainingValue& left, const ChainingValue& right, const Mode& mode) {
  Hash h;
  merge_subtrees_root_xof(left, right, mode).fill(h);
  return h;
}

// Works in plain mode alone; keyed trees must use the merge functions with their own Mode. The
// static Mode is built once, on the first call.
ChainingValue parent_cv(const ChainingValue& left, const ChainingValue& right, bool is_root) {
  static const Mode plain = Mode::hash();
  return is_root ? merge_subtrees_root(left, right, plain) : merge_subtrees_non_root(left, right, plain);
}

// --- Subtree compression --------------------------------------------------------------------------------------

namespace {

// Compresses input (at most d.degree chunks) chunk by chunk, side by side; returns the number of chaining values.
size_t compress_chunks_parallel(std::span<const uint8_t> input, const Mode& mode, uint64_t chunk_counter,
                                const Dispatch& d, uint8_t* out) {
  const uint8_t* chunks[kMaxSimdDegree];
  size_t full = input.size() / CHUNK_LEN;
  for (size_t i = 0; i < full; ++i) chunks[i] = input.data() + i * CHUNK_LEN;
  // Whole chunks have 16 blocks each, so they can run in step. The true argument makes the counter
  // advance from one chunk to the next, unlike for parents.
  d.hash_many(chunks, full, CHUNK_LEN / BLOCK_LEN, mode.key_words(), chunk_counter, true, mode.flags(), CHUNK_START,
              CHUNK_END, out);
  if (input.size() % CHUNK_LEN == 0) return full;
  // A partial chunk has a shorter last block and perhaps fewer blocks, so it goes through
  // ChunkState. For 2500 bytes, two chunks go to hash_many, the other 452 bytes are hashed with
  // counter chunk_counter + 2, and the result is 3.
  ChunkState last(mode, chunk_counter + full);
  last.update(input.subspan(full * CHUNK_LEN));
  OutputAccess::chaining_value(OutputAccess::chunk_output(last), out + full * OUT_LEN);
  return full + 1;
}

// Merges neighbouring pairs of chaining values side by side; an odd last one is carried up unchanged.
size_t compress_parents_parallel(const uint8_t* cvs, size_t num_cvs, const Mode& mode, const Dispatch& d,
                                 uint8_t* out) {
  const uint8_t* parents[2 * kMaxCvs];
  size_t pairs = num_cvs / 2;
  for (size_t i = 0; i < pairs; ++i) parents[i] = cvs + 2 * i * OUT_LEN;
  // One block per parent, with the counter fixed at 0.
  d.hash_many(parents, pairs, 1, mode.key_words(), 0, false, mode.flags() | PARENT, 0, 0, out);
  if (num_cvs % 2 == 1) {
    std::memcpy(out + pairs * OUT_LEN, cvs + 2 * pairs * OUT_LEN, OUT_LEN);
    return pairs + 1;
  }
  return pairs;
}

// Compresses a subtree of more than one chunk down to at most max(degree, 2) chaining values (never to one, so
// that the caller decides which node is the root). Subtrees are split where BLAKE3's left-balanced tree splits
// them.
size_t compress_subtree_wide(std::span<const uint8_t> input, const Mode& mode, uint64_t chunk_counter,
                             const Dispatch& d, uint8_t* out) {
  if (input.size() <= d.degree * CHUNK_LEN) return compress_chunks_parallel(input, mode, chunk_counter, d, out);

  // The left side gets the largest power-of-two number of chunks that leaves at least one byte for
  // the right; hence the - 1. Five full chunks split 4 and 1, four split 2 and 2.
  size_t left_len = largest_power_of_two_leq((input.size() - 1) / CHUNK_LEN) * CHUNK_LEN;
  std::span<const uint8_t> left = input.first(left_len);
  std::span<const uint8_t> right = input.subspan(left_len);
  uint64_t right_counter = chunk_counter + left_len / CHUNK_LEN;

  alignas(64) uint8_t cvs[2 * kMaxCvs * OUT_LEN];
  // The slots reserved for the left half must equal the number of values it returns, so that the
  // right half's follow without a gap. A single chunk gives one value. With degree 4 and seven
  // chunks, the left four fill slots 0 to 3, the right three fill 4 to 6, and merging leaves four.
  size_t degree = left_len == CHUNK_LEN ? 1 : std::max<size_t>(d.degree, 2);
  uint8_t* left_out = cvs;
  uint8_t* right_out = cvs + degree * OUT_LEN;
  size_t left_n = compress_subtree_wide(left, mode, chunk_counter, d, left_out);
  size_t right_n = compress_subtree_wide(right, mode, right_counter, d, right_out);

  if (left_n == 1) {  // one chunk on each side: the two are the result
    std::memcpy(out, cvs, 2 * OUT_LEN);
    return 2;
  }
  return compress_parents_parallel(cvs, left_n + right_n, mode, d, out);
}

// Compresses a subtree of more than one chunk to its two children's chaining values (64 bytes at out).
void compress_subtree_to_parent_node_seq(std::span<const uint8_t> input, const Mode& mode, uint64_t chunk_counter,
                                         const Dispatch& d, uint8_t out[2 * OUT_LEN]) {
  alignas(64) uint8_t cvs[kMaxCvs * OUT_LEN];
  alignas(64) uint8_t merged[kMaxCvs * OUT_LEN];
  size_t n = compress_subtree_wide(input, mode, chunk_counter, d, cvs);
  // Halves the values, rounding up, until two remain: 5, 3, 2. hash_many reads through pointers
  // into cvs, so the results go to merged first and are copied back.
  while (n > 2) {
    n = compress_parents_parallel(cvs, n, mode, d, merged);
    std::memcpy(cvs, merged, n * OUT_LEN);
  }
  std::memcpy(out, cvs, 2 * OUT_LEN);
  if (is_secret(mode.flags())) {
    wipe(cvs, sizeof cvs);
    wipe(merged, sizeof merged);
  }
}

// The same on several threads. The input is cut into units of a power-of-two number of chunks; every unit (the
// last one possibly shorter) is a subtree of BLAKE3's left-balanced tree. Threads take units from a shared
// counter, so a thread that runs slower simply takes fewer; the units' chaining values are then merged level by
// level, which pairs them exactly as the tree does.
void compress_subtree_to_parent_node_par(std::span<const uint8_t> input, const Mode& mode, uint64_t chunk_counter,
                                         const Dispatch& d, unsigned threads, uint8_t out[2 * OUT_LEN]) {
  const uint64_t chunks = (input.size() + CHUNK_LEN - 1) / CHUNK_LEN;
  // Rounds the share per unit up to a power of two, as the tree's subtrees require. 16 MiB on 4
  // threads is 16384 chunks over 32 units, giving 512 chunks each.
  uint64_t unit_chunks = std::bit_ceil((chunks + kUnitsPerThread * threads - 1) / (kUnitsPerThread * threads));
  unit_chunks = std::max(unit_chunks, kMinUnitBytes / CHUNK_LEN);
  // Two units or fewer are not worth the threads. Past this line there are at least three, so no
  // unit can be the root and each may be reduced to one chaining value.
  if (unit_chunks * 2 >= chunks) return compress_subtree_to_parent_node_seq(input, mode, chunk_counter, d, out);
  const size_t unit_bytes = unit_chunks * CHUNK_LEN;
  const size_t units = (input.size() + unit_bytes - 1) / unit_bytes;
  std::vector<uint8_t> cvs(units * OUT_LEN);
  std::atomic<size_t> next{0};
  auto work = [&] {
    // Relaxed order is enough: the counter only has to hand out each index once. Each unit writes
    // its own 32-byte slot, and the joins make the slots visible to this thread.
    for (size_t u; (u = next.fetch_add(1, std::memory_order_relaxed)) < units;) {
      std::span<const uint8_t> piece = input.subspan(u * unit_bytes, std::min(unit_bytes, input.size() - u * unit_bytes));
      const uint64_t counter = chunk_counter + u * unit_chunks;
      uint8_t* cv = cvs.data() + u * OUT_LEN;
      // The last unit may be a single chunk or less, which the subtree function does not accept.
      if (piece.size() <= CHUNK_LEN) {
        ChunkState c(mode, counter);
        c.update(piece);
        OutputAccess::chaining_value(OutputAccess::chunk_output(c), cv);
      } else {
        uint8_t pair[2 * OUT_LEN];
        compress_subtree_to_parent_node_seq(piece, mode, counter, d, pair);
        OutputAccess::chaining_value(OutputAccess::parent_output(pair, pair + OUT_LEN, mode), cv);
      }
    }
  };
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread does a share of the work too.
  for (unsigned t = 1; t < threads && t < units; ++t) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the others (and this one) take the remaining units
    }
  }
  work();
  // Must come before cvs is read, and before the function returns, since the workers hold
  // references to its locals.
  for (std::thread& w : workers) w.join();

  // Merge level by level, in slices of an even number of values so that pairs stay together.
  size_t n = units;
  alignas(64) uint8_t merged[kMaxCvs * OUT_LEN];
  while (n > 2) {
    size_t written = 0;
    for (size_t at = 0; at < n; at += 2 * kMaxCvs) {
      size_t count = std::min(n - at, 2 * kMaxCvs);
      size_t m = compress_parents_parallel(cvs.data() + at * OUT_LEN, count, mode, d, merged);
      // Compacting in place works because a slice never yields more values than it read, so
      // written stays at or below at. Only the last slice can have an odd count, whose spare value
      // moves up a level: 37 units become 19, 10, 5, 3 and 2.
      std::memcpy(cvs.data() + written * OUT_LEN, merged, m * OUT_LEN);
      written += m;
    }
    n = written;
  }
  std::memcpy(out, cvs.data(), 2 * OUT_LEN);
  if (is_secret(mode.flags())) secure_zero(cvs);
}

void compress_subtree_to_parent_node(std::span<const uint8_t> input, const Mode& mode, uint64_t chunk_counter,
                                     unsigned threads, uint8_t out[2 * OUT_LEN]) {
  const Dispatch d = dispatch();
  if (threads > 1 && input.size() >= 2 * kMinUnitBytes)
    compress_subtree_to_parent_node_par(input, mode, chunk_counter, d, threads, out);
  else
    compress_subtree_to_parent_node_seq(input, mode, chunk_counter, d, out);
}

}  // namespace

// --- Hasher ---------------------------------------------------------------------------------------------------

Hasher::Hasher() : Hasher(Mode::hash()) {}

Hasher::Hasher(const Mode& mode) : mode_(mode), chunk_(mode, 0) {}

Hasher::~Hasher() {
  // Only the stack needs care here: mode_ and chunk_ have destructors that do their own wiping.
  if (is_secret(mode_.flags())) wipe(cv_stack_, sizeof cv_stack_);
}

// Places the input at a later position in a larger tree by starting the chunk counter there.
// Refuses an offset inside a chunk, or one given after input was taken, since earlier chunks would
// already carry the wrong counter.
bool Hasher::set_input_offset(uint64_t offset) {
  if (offset % CHUNK_LEN != 0 || count() != 0) return false;
  offset_chunks_ = offset / CHUNK_LEN;
  chunk_ = ChunkState(mode_, offset_chunks_);
  return true;
}

// Counts bytes taken since the offset, not the absolute position. With offset 4096 and 3000 bytes
// taken, the counter is 6 and the chunk holds 952: (6 - 4) * 1024 + 952.
uint64_t Hasher::count() const { return (chunk_.chunk_counter_ - offset_chunks_) * CHUNK_LEN + chunk_.len(); }

// Keeps the mode and the input offset, so the next input starts at the same position.
void Hasher::reset() {
  chunk_ = ChunkState(mode_, offset_chunks_);
  cv_stack_len_ = 0;
}

// Merges completed subtrees so that the stack holds one entry per one bit of the number of chunks so far
// (relative to the input offset). The last chunk is never merged here: it may turn out to be the root.
void Hasher::merge_cv_stack(uint64_t total_chunks) {
  // The number of one bits gives the stack height: 6 chunks (binary 110) mean a subtree of four
  // and one of two.
  size_t post_merge_len = static_cast<size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > post_merge_len) {
    // The top two entries are neighbours; their parent overwrites the left one.
    uint8_t* left = cv_stack_ + (cv_stack_len_ - 2) * OUT_LEN;
    OutputReader parent = OutputAccess::parent_output(left, left + OUT_LEN, mode_);
    OutputAccess::chaining_value(parent, left);
    --cv_stack_len_;
  }
}

// chunk_counter is the number of the first chunk under cv, so the merge covers just what came
// before it, and cv itself stays unmerged. After chunks 0 to 3 the stack holds 0-1, 2 and 3;
// pushing chunk 4 first merges these into one entry, as 4 has a single one bit.
void Hasher::push_cv(const uint8_t cv[OUT_LEN], uint64_t chunk_counter) {
  merge_cv_stack(chunk_counter - offset_chunks_);
  std::memcpy(cv_stack_ + cv_stack_len_ * OUT_LEN, cv, OUT_LEN);
  ++cv_stack_len_;
}

Hasher& Hasher::update(std::span<const uint8_t> input) {
  update_impl(input, 1);
  return *this;
}

Hasher& Hasher::update_parallel(std::span<const uint8_t> input, unsigned threads) {
  // hardware_concurrency may return 0 when it cannot tell, hence the minimum of 1.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  update_impl(input, threads);
  return *this;
}

void Hasher::update_impl(std::span<const uint8_t> input, unsigned threads) {
  // Complete a partial chunk first.
  if (chunk_.len() > 0) {
    size_t take = std::min(CHUNK_LEN - chunk_.len(), input.size());
    chunk_.update(input.first(take));
    input = input.subspan(take);
    // Even a full chunk stays here when the input ends, because it may be the last one and then
    // has to be finished by final_output.
    if (input.empty()) return;
    uint8_t cv[OUT_LEN];
    OutputAccess::chaining_value(OutputAccess::chunk_output(chunk_), cv);
    push_cv(cv, chunk_.chunk_counter_);
    chunk_ = ChunkState(mode_, chunk_.chunk_counter_ + 1);
  }

  // Whole subtrees, each as large as the input and the alignment of the chunks so far allow. The final chunk (or
  // final part of one) stays in the chunk state.
  while (input.size() > CHUNK_LEN) {
    // The loop below halves this until the subtree starts at a multiple of its own size. With 3
    // chunks done and 10 arriving, the steps are 1, 4 and 4 chunks, and the last chunk goes to the
    // chunk state.
    uint64_t subtree_len = largest_power_of_two_leq(input.size());
    uint64_t count_so_far = (chunk_.chunk_counter_ - offset_chunks_) * CHUNK_LEN;
    while (((subtree_len - 1) & count_so_far) != 0) subtree_len /= 2;
    uint64_t subtree_chunks = subtree_len / CHUNK_LEN;
    // Equality in practice: the input is longer than a chunk and the count so far is a multiple of
    // one, so the halving stops at 1024.
    if (subtree_len <= CHUNK_LEN) {
      ChunkState single(mode_, chunk_.chunk_counter_);
      single.update(input.first(subtree_len));
      uint8_t cv[OUT_LEN];
      OutputAccess::chaining_value(OutputAccess::chunk_output(single), cv);
      push_cv(cv, chunk_.chunk_counter_);
    } else {
      uint8_t pair[2 * OUT_LEN];
      compress_subtree_to_parent_node(input.first(subtree_len), mode_, chunk_.chunk_counter_, threads, pair);
      // The two halves are pushed separately, since their parent would be the root if the input
      // ended here. The second push does not join them: the start is aligned, so the half's chunks
      // add one more one bit to the count.
      push_cv(pair, chunk_.chunk_counter_);
      push_cv(pair + OUT_LEN, chunk_.chunk_counter_ + subtree_chunks / 2);
    }
    chunk_.chunk_counter_ += subtree_chunks;
    input = input.subspan(subtree_len);
  }

  // An input that ended exactly on a subtree leaves the chunk empty and the stack's top pair
  // unmerged, the case final_output tests for.
  if (!input.empty()) {
    // More input exists, so no earlier subtree can be the root and the delayed merges are due.
    // Without this, final_output would join the tail to the wrong neighbour.
    merge_cv_stack(chunk_.chunk_counter_ - offset_chunks_);
    chunk_.update(input);
  }
}

OutputReader Hasher::final_output() const {
  // Nothing was pushed, so the whole input, possibly empty, is in this one chunk.
  if (cv_stack_len_ == 0) return OutputAccess::chunk_output(chunk_);
  size_t remaining = cv_stack_len_;
  OutputReader out = OutputAccess::chunk_output(chunk_);
  if (chunk_.len() == 0) {
    // The input ended on a subtree boundary: the top two entries form the last parent.
    out = OutputAccess::parent_output(cv_stack_ + (remaining - 2) * OUT_LEN, cv_stack_ + (remaining - 1) * OUT_LEN,
                                      mode_);
    remaining -= 2;
  }
  // Folds the stack from the top, smallest subtrees first. With seven chunks it holds 0-3 and 4-5:
  // chunk 6 joins 4-5, and that parent joins 0-3. The last node is returned uncompressed, so the
  // caller decides whether it is the root.
  while (remaining > 0) {
    uint8_t cv[OUT_LEN];
    OutputAccess::chaining_value(out, cv);
    out = OutputAccess::parent_output(cv_stack_ + (remaining - 1) * OUT_LEN, cv, mode_);
    --remaining;
  }
  return out;
}

Hash Hasher::finalize() const {
  Hash h;
  final_output().fill(h);
  return h;
}

void Hasher::finalize(std::span<uint8_t> out) const { final_output().fill(out); }

OutputReader Hasher::finalize_xof() const { return final_output(); }

// For a subtree of a larger input, usually after set_input_offset; the result has to be merged
// with its siblings and is not a hash of the data.
ChainingValue Hasher::finalize_non_root() const {
  ChainingValue cv;
  OutputAccess::chaining_value(final_output(), cv.data());
  return cv;
}

// --- Batches of equal subtrees --------------------------------------------------------------------------------

namespace {

// hash_subtrees_non_root over `count` subtrees whose chunk j (counted across all of them) is at chunk(j).
template <class ChunkAt>
void hash_equal_subtrees(size_t count, uint64_t subtree_chunks, uint64_t chunk_counter, ChunkAt chunk,
                         std::span<ChainingValue> out) {
  static const Mode plain = Mode::hash();
  // A subtree of one chunk has no parent level, so its chunk's chaining value is the result.
  if (subtree_chunks == 1) {
    for (size_t i = 0; i < count; ++i) {
      ChunkState c(plain, chunk_counter + i);
      c.update(std::span<const uint8_t>(chunk(i), CHUNK_LEN));
      out[i] = c.chaining_value();
    }
    return;
  }
  const Dispatch d = dispatch();
  // Level by level over all the subtrees at once; the chunk level goes straight from the input.
  const size_t chunks = count * subtree_chunks;
  std::vector<const uint8_t*> ptrs(chunks);
  // The first parent level needs half the room of the chunks, and later levels less, so both
  // vectors stay large enough as they swap roles.
  std::vector<uint8_t> a(chunks * OUT_LEN), b(chunks / 2 * OUT_LEN);
  for (size_t i = 0; i < chunks; ++i) ptrs[i] = chunk(i);
  // The counter runs on across subtrees, so subtree i is hashed as starting at chunk_counter + i *
  // subtree_chunks.
  d.hash_many(ptrs.data(), chunks, CHUNK_LEN / BLOCK_LEN, plain.key_words(), chunk_counter, true, plain.flags(),
              CHUNK_START, CHUNK_END, a.data());
  size_t n = chunks;
  // Pairs do not cross from one subtree to the next, because each holds an even number of values
  // while per > 1. Three subtrees of 4 chunks go from 12 values to 6 to 3, one for each.
  for (uint64_t per = subtree_chunks; per > 1; per /= 2) {
    const size_t pairs = n / 2;
    for (size_t i = 0; i < pairs; ++i) ptrs[i] = a.data() + 2 * i * OUT_LEN;
    d.hash_many(ptrs.data(), pairs, 1, plain.key_words(), 0, false, plain.flags() | PARENT, 0, 0, b.data());
    // The next level reads from a, so the fresh values must be there; ptrs is refilled from it on
    // the next pass.
    std::swap(a, b);
    n = pairs;
  }
  for (size_t i = 0; i < count; ++i) std::memcpy(out[i].data(), a.data() + i * OUT_LEN, OUT_LEN);
}

}  // namespace

bool hash_subtrees_non_root(std::span<const uint8_t> input, uint64_t subtree_chunks, uint64_t chunk_counter,
                            std::span<ChainingValue> out) {
  if (subtree_chunks == 0 || !std::has_single_bit(subtree_chunks)) return false;
  const uint64_t subtree_bytes = subtree_chunks * CHUNK_LEN;
  // The input has to be whole subtrees, as many as out has places; otherwise out is left
  // untouched.
  if (input.size() % subtree_bytes != 0 || input.size() / subtree_bytes != out.size()) return false;
  if (out.empty()) return true;
  hash_equal_subtrees(
      out.size(), subtree_chunks, chunk_counter, [&](size_t j) { return input.data() + j * CHUNK_LEN; }, out);
  return true;
}

// Takes subtrees from separate buffers, numbered as if they were consecutive. Their lengths are
// not passed, so the caller must make each point to subtree_chunks whole chunks. With 4 chunks per
// subtree, chunk 6 is read from inputs[1] at byte 2048.
bool hash_subtrees_non_root(std::span<const uint8_t* const> inputs, uint64_t subtree_chunks, uint64_t chunk_counter,
                            std::span<ChainingValue> out) {
  if (subtree_chunks == 0 || !std::has_single_bit(subtree_chunks)) return false;
  if (inputs.size() != out.size()) return false;
  if (out.empty()) return true;
  hash_equal_subtrees(
      out.size(), subtree_chunks, chunk_counter,
      [&](size_t j) { return inputs[j / subtree_chunks] + (j % subtree_chunks) * CHUNK_LEN; }, out);
  return true;
}

// --- One-shot forms -------------------------------------------------------------------------------------------

Hash hash(std::span<const uint8_t> input) { return Hasher().update(input).finalize(); }

// A thread count of 0 uses what the hardware reports; the hash does not depend on the count.
Hash hash_parallel(std::span<const uint8_t> input, unsigned threads) {
  return Hasher().update_parallel(input, threads).finalize();
}

Hash keyed_hash(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t> input) {
  return Hasher::keyed(key).update(input).finalize();
}

// Fills out to whatever length it has, since the final node can be read as a stream.
void derive_key(std::string_view context, std::span<const uint8_t> key_material, std::span<uint8_t> out) {
  Hasher::derive_key(context).update(key_material).finalize(out);
}

}  // namespace base::crypto::blake3
