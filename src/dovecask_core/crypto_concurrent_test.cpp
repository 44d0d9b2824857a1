// Parallel sealing and opening of one blob: threads share one sealer and one opener and work on disjoint
// ranges of segments.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dovecask_core/crypto.hpp"

namespace dovecask::core {
namespace {

// Seals a blob with four threads through one shared sealer, then opens it with four threads
// through one shared opener. The plaintext of nine full segments and 1234 bytes makes ten
// segments, which the threads divide as 0-1, 2-4, 5-6 and 7-9. The threads write to disjoint spans
// and count failures in their own slots, so the test takes no lock. Between the two phases the
// whole-blob reader checks the sealed result.
TEST(Dcb1Parallel, ThreadsSealAndOpenDisjointRanges) {
  std::array<uint8_t, 32> key_bytes;
  key_bytes.fill(3);
  const auto key = SecretBytes::from_bytes(key_bytes);
  std::vector<uint8_t> plain(9 * kDcb1SegmentSize + 1234);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  const size_t segments = dcb1_segment_count(plain.size());
  auto sealer = SegmentSealer::create(key);
  ASSERT_TRUE(sealer);
  std::vector<uint8_t> blob(*dcb1_blob_size(plain.size()));
  std::copy(sealer->header().begin(), sealer->header().end(), blob.begin());

  // Segment 9 starts at plain offset 9 * 65536 and is 1234 bytes long; its sealed span has 16 more
  // for the tag.
  auto segment = [&](size_t i) {
    const size_t off = i * kDcb1SegmentSize, len = std::min(kDcb1SegmentSize, plain.size() - off);
    return std::pair{std::span<const uint8_t>(plain).subspan(off, len),
                     std::span(blob).subspan(kDcb1HeaderSize + i * kDcb1SealedSegmentSize, len + kDcb1TagSize)};
  };
  constexpr size_t kThreads = 4;
  std::vector<int> failures(kThreads, 0);
  {
    // Leaving this block joins the threads, so the counters and the blob are read after the last
    // write.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Neighbouring threads compute the same boundary value, so no segment is skipped or done
        // twice.
        for (size_t i = segments * t / kThreads; i < segments * (t + 1) / kThreads; ++i) {
          auto [piece, out] = segment(i);
          if (!sealer->seal(static_cast<uint32_t>(i), piece, i + 1 == segments, out)) ++failures[t];
        }
      });
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  auto back = decrypt_to_vec(key, blob);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, plain);

  auto opener = SegmentOpener::create(key, sealer->header());
  ASSERT_TRUE(opener);
  std::vector<uint8_t> opened(plain.size());
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = segments * t / kThreads; i < segments * (t + 1) / kThreads; ++i) {
          auto [piece, sealed] = segment(i);
          auto into = std::span(opened).subspan(i * kDcb1SegmentSize, piece.size());
          if (!opener->open_into(static_cast<uint32_t>(i), sealed, i + 1 == segments, into)) ++failures[t];
        }
      });
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(opened, plain);
}

}  // namespace
}  // namespace dovecask::core
