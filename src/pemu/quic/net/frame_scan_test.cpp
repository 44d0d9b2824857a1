// Tests of the STOP_SENDING scan over decrypted payloads: frames around it, truncation, unknown types.
#include "pemu/quic/net/frame_scan.hpp"

#include <gtest/gtest.h>

namespace pemu::quic::net::detail {
namespace {

using Frames = std::vector<StopSendingFrame>;

// Table-driven: the cases place STOP_SENDING behind other frames, so a wrong length for any of
// those would shift the walk and change the result.
TEST(FrameScan, FindsStopSendingAmongOtherFrames) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    Frames want;
  };
  // In the ACK case, 0x10 and 0x00 are the largest number and the delay, 0x01 the count, 0x02 the
  // first range, 0x03 and 0x04 the extra range. The scan then meets 0x05 as a type.
  const Case cases[] = {
      {"alone", {0x05, 0x04, 0x09}, {{4, 9}}},
      {"two-byte varints", {0x05, 0x40, 0x08, 0x41, 0x00}, {{8, 256}}},
      {"after padding, ping and an ACK with a range",
       {0x00, 0x00, 0x01, 0x02, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x02},
       {{1, 2}}},
      {"after an ACK with ECN counts", {0x03, 0x10, 0x00, 0x00, 0x02, 0x01, 0x01, 0x01, 0x05, 0x02, 0x03}, {{2, 3}}},
      {"after a STREAM frame with a length", {0x0e, 0x04, 0x10, 0x03, 'a', 'b', 'c', 0x05, 0x04, 0x07}, {{4, 7}}},
      {"hidden in STREAM data that runs to the end", {0x08, 0x04, 0x05, 0x04, 0x07}, {}},
      {"after RESET_STREAM, MAX_DATA, MAX_STREAM_DATA and a NEW_CONNECTION_ID",
       [] {
         // The 0x05 after 0x10 is the MAX_DATA value and must not be taken for a frame type.
         std::vector<std::uint8_t> p = {0x04, 0x01, 0x02, 0x03, 0x10, 0x05, 0x11, 0x01, 0x02,
                                        0x18, 0x01, 0x00, 0x02, 0xaa, 0xbb};
         p.insert(p.end(), 16, 0xcc);  // the reset token
         // Stream 12 with code 0: a zero code must still be reported.
         p.insert(p.end(), {0x05, 0x0c, 0x00});
         return p;
       }(),
       {{12, 0}}},
      {"two of them", {0x05, 0x00, 0x01, 0x1e, 0x05, 0x04, 0x02}, {{0, 1}, {4, 2}}},
      {"truncated", {0x05, 0x04}, {}},
      {"after an unknown type", {0x21, 0x05, 0x04, 0x09}, {}},
      {"before a CONNECTION_CLOSE that overruns", {0x05, 0x04, 0x09, 0x1c, 0x00, 0x00, 0x09, 'x'}, {{4, 9}}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because the scan appends.
    Frames got;
    scan_stop_sending(c.payload, got);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace pemu::quic::net::detail
