// Tests of the page advice helpers: whatever the kernel does with the advice, the buffer's bytes behave as plain
// memory.
#include "base/huge_pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace base {
namespace {

TEST(HugePages, AdviceNeverChangesWhatTheBufferHolds) {
  struct Case {
    size_t size;
    size_t offset;  // into the allocation, so that ranges start inside a page
  };
  for (const Case c : {Case{0, 0}, Case{100, 3}, Case{(size_t{4} << 20) + 17, 0}, Case{(size_t{9} << 20) + 5, 4093}}) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> buf(c.size + c.offset);
    uint8_t* const data = buf.data() + c.offset;
    advise_huge_pages(data, c.size);
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 7);
    size_t wrong = 0;
    for (size_t i = 0; i < c.size; ++i) wrong += data[i] != static_cast<uint8_t>(i * 7);
    EXPECT_EQ(wrong, 0u);
    // Released for reuse: a byte reads as it was or, where the kernel took its page back, as zero; the bytes in
    // the allocation before the range keep their values. Then written again: the new bytes are there.
    std::fill(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(c.offset), uint8_t{0xee});
    release_when_short(data, c.size);
    for (size_t i = 0; i < c.offset; ++i) wrong += buf[i] != 0xee;
    for (size_t i = 0; i < c.size; ++i) wrong += data[i] != static_cast<uint8_t>(i * 7) && data[i] != 0;
    EXPECT_EQ(wrong, 0u);
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    for (size_t i = 0; i < c.size; ++i) wrong += data[i] != static_cast<uint8_t>(i * 13 + 1);
    EXPECT_EQ(wrong, 0u);
  }
  release_when_short(nullptr, 1 << 20);  // nothing to do
}

}  // namespace
}  // namespace base
