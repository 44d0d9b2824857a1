// Tests of positioned reads over byte vectors, shared buffers and files, including reads at and past the end.
#include "hashweave/io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <numeric>

namespace hashweave {
namespace {

// Checks that the three readers agree on exact, short and past-the-end reads, and that shared
// buffers report their own error text. iota_bytes makes data in which byte i has the value i
// (wrapping after 255), so a read's position shows in its values. TempFile puts the same bytes on
// disk for FileReader and removes the file when the test ends.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

struct TempFile {
  std::string path;
  explicit TempFile(std::span<const uint8_t> data) {
    // mkstemp fills in the Xs in place, so the template must be a writable array, and path is set
    // from it afterwards.
    char tmpl[] = "/tmp/dc_hashweave_XXXXXX";
    int fd = mkstemp(tmpl);
    // EXPECT rather than ASSERT, because a failing ASSERT returns a value-less result, which a
    // constructor cannot use.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    path = tmpl;
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(ReadAt, ExactReadsFromEverySource) {
  std::vector<uint8_t> data = iota_bytes(100);
  TempFile file(data);
  auto file_reader = FileReader::open(file.path);
  ASSERT_TRUE(file_reader.has_value());
  MemReader mem(data);
  SharedBytesReader shared(Bytes::copy_from(data));
  const ReadAt* readers[] = {&mem, &shared, &*file_reader};
  for (const ReadAt* r : readers) {
    auto got = r->read_bytes_at(10, 20);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<uint8_t>(got->span().begin(), got->span().end()),
              std::vector<uint8_t>(data.begin() + 10, data.begin() + 30));
    uint8_t scratch[5];
    // Bytes 95 to 99 are the last five, so index 4 holds 99.
    auto view = r->read_exact_at(95, scratch);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ((*view)[4], 99);
    EXPECT_EQ(r->read_bytes_at(100, 0).value().size(), 0u);  // empty read at the end
    uint8_t buf[8];
    EXPECT_EQ(r->read_at(96, buf).value(), 4u);  // short read at the end
    EXPECT_EQ(r->read_at(1000, buf).value(), 0u);
  }
}

TEST(ReadAt, ReadsPastTheEndAreErrors) {
  std::vector<uint8_t> data = iota_bytes(100);
  TempFile file(data);
  FileReader file_reader = std::move(FileReader::open(file.path).value());
  MemReader mem(data);
  for (const ReadAt* r : {static_cast<const ReadAt*>(&mem), static_cast<const ReadAt*>(&file_reader)}) {
    // Only 10 of the 20 bytes exist: the first read is short, the next yields 0 and ends the fill.
    auto e = r->read_bytes_at(90, 20);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e.error().message(), "failed to fill whole buffer");
    uint8_t scratch[2];
    EXPECT_FALSE(r->read_exact_at(UINT64_MAX, scratch).has_value());
  }
  SharedBytesReader shared(Bytes::copy_from(data));
  struct Case {
    uint64_t offset;
    size_t len;
  };
  // In order: one byte at the end, an empty read past it, one byte too many, and two whose offset
  // plus length wraps to 1 in 64 bits, which a check by addition would accept.
  for (Case c : {Case{100, 1}, Case{101, 0}, Case{0, 101}, Case{UINT64_MAX, 2}, Case{2, SIZE_MAX}}) {
    auto e = shared.read_bytes_at(c.offset, c.len);
    ASSERT_FALSE(e.has_value()) << c.offset << " " << c.len;
    EXPECT_EQ(e.error().kind(), IoErrorKind::UnexpectedEof);
    EXPECT_EQ(e.error().message(), "Read past end of buffer");
  }
}

TEST(ReadAt, SharedBufferReadsAreSlices) {
  Bytes b = Bytes::copy_from(iota_bytes(64));
  SharedBytesReader shared(b);
  auto slice = shared.read_bytes_at(8, 16);
  ASSERT_TRUE(slice.has_value());
  // The reader's copy of b shares its storage, so equal addresses show that the read is a slice.
  EXPECT_EQ(slice->data(), b.data() + 8);  // no copy
  uint8_t scratch[4];
  EXPECT_EQ(shared.read_exact_at(60, scratch).value().data(), b.data() + 60);
}

TEST(ReadAt, MissingFileIsNotFound) {
  auto r = FileReader::open("/nonexistent/dc/hashweave/file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::NotFound);
}

}  // namespace
}  // namespace hashweave
