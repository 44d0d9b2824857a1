// BLAKE3: hashing, keyed hashing, key derivation and extendable output, with the tree access (chunk states at any
// chunk counter, non-root chaining values, parent merges) that hash trees over stored blobs need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base::crypto::blake3 {

inline constexpr size_t OUT_LEN = 32;
inline constexpr size_t KEY_LEN = 32;
inline constexpr size_t BLOCK_LEN = 64;
inline constexpr size_t CHUNK_LEN = 1024;

// A 32-byte digest, and a 32-byte chaining value of a subtree that is not the root.
using Hash = std::array<uint8_t, OUT_LEN>;
using ChainingValue = std::array<uint8_t, OUT_LEN>;

// The three modes of the function: the key words every compression starts from, and the mode's flags.
// A keyed mode holds key material; it is zeroed when released.
class Mode {
 public:
  static Mode hash();
  static Mode keyed(std::span<const uint8_t, KEY_LEN> key);
  // The key-material phase of key derivation under the given context string.
  static Mode derive_key(std::string_view context);

  Mode(const Mode&) = default;
  Mode& operator=(const Mode&) = default;
  ~Mode();

  const uint32_t* key_words() const { return key_; }
  uint8_t flags() const { return flags_; }

 private:
  Mode() = default;
  uint32_t key_[8];
  uint8_t flags_ = 0;
};

// The final output of a subtree, able to produce the root hash or any amount of extendable output.
class OutputReader {
 public:
  OutputReader(const OutputReader&) = default;
  OutputReader& operator=(const OutputReader&) = default;
  ~OutputReader();
  // Fills out with the output stream starting at the current position and advances it.
  void fill(std::span<uint8_t> out);
  uint64_t position() const { return position_; }
  void set_position(uint64_t position) { position_ = position; }

 private:
  friend struct OutputAccess;
  OutputReader() = default;
  uint32_t cv_[8];
  uint8_t block_[BLOCK_LEN];
  uint8_t block_len_ = 0;
  uint64_t counter_ = 0;
  uint8_t flags_ = 0;
  uint64_t position_ = 0;
};

// The state of one chunk (at most CHUNK_LEN bytes) at a given chunk counter.
class ChunkState {
 public:
  ChunkState(const Mode& mode, uint64_t chunk_counter);
  ChunkState(const ChunkState&) = default;
  ChunkState& operator=(const ChunkState&) = default;
  ~ChunkState();
  // Adds input; the chunk's total may not exceed CHUNK_LEN (excess input is ignored and false returned).
  bool update(std::span<const uint8_t> input);
  size_t len() const { return blocks_compressed_ * BLOCK_LEN + buf_len_; }
  uint64_t chunk_counter() const { return chunk_counter_; }
  ChainingValue chaining_value() const;  // as a non-root subtree
  Hash root_hash() const;                // as the root of the whole input
  OutputReader root_output() const;

 private:
  friend class Hasher;
  friend struct OutputAccess;
  uint8_t start_flag() const;  uint32_t cv_[8];
  uint64_t chunk_counter_;
  uint8_t buf_[BLOCK_LEN];
  uint8_t buf_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  uint8_t flags_;
  uint32_t key_[8];
};

// The parent node over two child chaining values, as a non-root subtree or as the root.
ChainingValue merge_subtrees_non_root(const ChainingValue& left, const ChainingValue& right, const Mode& mode);
Hash merge_subtrees_root(const ChainingValue& left, const ChainingValue& right, const Mode& mode);
OutputReader merge_subtrees_root_xof(const ChainingValue& left, const ChainingValue& right, const Mode& mode);
// The same in the plain hash mode.
ChainingValue parent_cv(const ChainingValue& left, const ChainingValue& right, bool is_root);

// An incremental hasher. Large updates are compressed several chunks at a time (SIMD) and, through
// update_parallel, on several threads.
class Hasher {
 public:
  Hasher();
  explicit Hasher(const Mode& mode);
  static Hasher keyed(std::span<const uint8_t, KEY_LEN> key) { return Hasher(Mode::keyed(key)); }
  static Hasher derive_key(std::string_view context) { return Hasher(Mode::derive_key(context)); }
  Hasher(const Hasher&) = default;
  Hasher& operator=(const Hasher&) = default;
  ~Hasher();

  // Starts the input at byte offset `offset` of a larger input, so that the result is the chaining value of the
  // aligned subtree that begins there. The offset must be a multiple of CHUNK_LEN and no input may have been
  // added yet; otherwise nothing changes and false is returned.
  bool set_input_offset(uint64_t offset);

  Hasher& update(std::span<const uint8_t> input);
  // Like update, spreading the compression of large inputs over up to `threads` threads (0: one per core).
  Hasher& update_parallel(std::span<const uint8_t> input, unsigned threads = 0);

  Hash finalize() const;
  void finalize(std::span<uint8_t> out) const;
  OutputReader finalize_xof() const;
  // The chaining value of the input as a subtree that is not the root of its tree.
  ChainingValue finalize_non_root() const;

  // Bytes added so far (not counting the input offset).
  uint64_t count() const;
  void reset();

 private:
  void update_impl(std::span<const uint8_t> input, unsigned threads);
  void merge_cv_stack(uint64_t total_chunks);
  void push_cv(const uint8_t cv[OUT_LEN], uint64_t chunk_counter);
  OutputReader final_output() const;

  Mode mode_;
  ChunkState chunk_;
  uint64_t offset_chunks_ = 0;
  uint8_t cv_stack_len_ = 0;
  uint8_t cv_stack_[55 * OUT_LEN];
};

// Chaining values (non-root) of consecutive whole subtrees of `subtree_chunks` chunks each, the first of which
// starts at chunk `chunk_counter`: out[i] covers input bytes [i * subtree_chunks * CHUNK_LEN, ...). subtree_chunks
// must be a power of two, input.size() a multiple of subtree_chunks * CHUNK_LEN and out.size() the number of
// subtrees; otherwise false is returned and nothing written. Chunks and parents are compressed side by side
// across all the subtrees.
bool hash_subtrees_non_root(std::span<const uint8_t> input, uint64_t subtree_chunks, uint64_t chunk_counter,
                            std::span<ChainingValue> out);

// The same for subtrees that lie apart in memory: subtree i is the subtree_chunks * CHUNK_LEN bytes at inputs[i]
// and starts at chunk `chunk_counter + i * subtree_chunks`. subtree_chunks must be a power of two and out.size()
// equal inputs.size(); otherwise false is returned and nothing written.
bool hash_subtrees_non_root(std::span<const uint8_t* const> inputs, uint64_t subtree_chunks, uint64_t chunk_counter,
                            std::span<ChainingValue> out);

// One-shot forms.
Hash hash(std::span<const uint8_t> input);
// Hashes on up to `threads` threads (0: one per core); the result equals hash(input).
Hash hash_parallel(std::span<const uint8_t> input, unsigned threads = 0);
Hash keyed_hash(std::span<const uint8_t, KEY_LEN> key, std::span<const uint8_t> input);
// Fills out (any length) with key material derived from key_material under the context string.
void derive_key(std::string_view context, std::span<const uint8_t> key_material, std::span<uint8_t> out);

// The compression back end. The fastest one the CPU supports is chosen at start-up; tests may force another.
enum class Backend { Portable, Sse41, Avx2, Avx512 };
std::string_view backend_name(Backend backend);
bool backend_supported(Backend backend);
Backend detected_backend();
Backend active_backend();
// Switches to `backend` if the CPU supports it (returns false otherwise). Not for use while other threads hash.
bool force_backend(Backend backend);

}  // namespace base::crypto::blake3
