// Texts of the QUIC adapter's errors: codes and reasons shown, peer bytes escaped, wrapping errors transparent.
#include "pemu/quic/errors.hpp"

#include <gtest/gtest.h>

namespace pemu::quic {
namespace {

// Checks how the QUIC error values print and what they keep. The first test builds a table of
// to_string() results beside the expected texts and compares them row by row, covering optional
// reasons, escaped bytes and errors nested in others. The second looks at the stored kind, code
// and reason, at equality, and at the inner error reached through a wrapper.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(QuicErrors, Texts) {
  struct Case {
    std::string text, expected;
  };
  // Mixes plain letters with a newline, an escape byte, a backslash and a byte above ASCII. The
  // printable "[2J" stays as it is. The backslash is escaped too, so a reason that spells out
  // "\x0a" in letters can't be mistaken for a real newline in the log.
  const Bytes hostile = {'o', 'k', '\n', 0x1b, '[', '2', 'J', '\\', 0xc3};
  const Case cases[] = {
      {ConnectionError::application_closed(7, bytes("byebye")).to_string(), "closed by peer: 7 (byebye)"},
      {ConnectionError::application_closed(0, {}).to_string(), "closed by peer: 0"},
      // A peer's reason never puts control bytes into a log line.
      {ConnectionError::application_closed(1, hostile).to_string(), "closed by peer: 1 (ok\\x0a\\x1b[2J\\x5c\\xc3)"},
      {ConnectionError::connection_closed(kConnectionRefused, {}).to_string(), "closed by peer: transport error 0x2"},
      {ConnectionError::transport_error(kNoApplicationProtocol, "no application protocol").to_string(),
       "transport error 0x178: no application protocol"},
      {ConnectionError(ConnectionError::TimedOut).to_string(), "timed out"},
      {ConnectionError(ConnectionError::LocallyClosed).to_string(), "closed"},
      {ReadError::reset(7).to_string(), "stream reset by peer: error 7"},
      {ReadError::connection_lost(ConnectionError::TimedOut).to_string(), "connection lost: timed out"},
      {WriteError::stopped(9).to_string(), "sending stopped by peer: error 9"},
      {ReadToEndError::read(ReadError::reset(3)).to_string(), "stream reset by peer: error 3"},
      {ReadToEndError(ReadToEndError::TooLong).to_string(), "stream too long"},
      {ReadExactError::finished_early(3).to_string(), "stream finished early (3 bytes read)"},
      {StoppedError::connection_lost(ConnectionError::application_closed(2, {})).to_string(),
       "connection lost: closed by peer: 2"},
      {ConnectError(ConnectError::EndpointStopping).to_string(), "endpoint stopping"},
      {ClosedStream().to_string(), "closed stream"},
  };
  // EXPECT and not ASSERT, so a wrong text in one row still lets the later rows be compared.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(QuicErrors, CodesAndCausesAreKept) {
  auto closed = ConnectionError::application_closed(7, bytes("reason"));
  EXPECT_EQ(closed.kind(), ConnectionErrorKind::ApplicationClosed);
  EXPECT_EQ(closed.code, 7u);
  EXPECT_EQ(closed.reason, bytes("reason"));
  // The two reasons differ in the case of the last letter, which shows that equality covers the
  // reason; the next line does the same for the code.
  EXPECT_NE(closed, ConnectionError::application_closed(7, bytes("reasoN")));
  EXPECT_NE(closed, ConnectionError::application_closed(8, bytes("reason")));

  auto lost = ReadError::connection_lost(closed);
  // ASSERT leaves the test on null, so the dereference below is reached with a valid pointer.
  ASSERT_NE(lost.connection_error(), nullptr);
  EXPECT_EQ(*lost.connection_error(), closed);
  auto wrapped = ReadToEndError::read(ReadError::reset(5));
  ASSERT_NE(wrapped.read_error(), nullptr);
  EXPECT_EQ(wrapped.read_error()->code, 5u);
  EXPECT_EQ(WriteError::stopped(9).code, 9u);
  EXPECT_EQ(ReadExactError::finished_early(4).read, 4u);
}

}  // namespace
}  // namespace pemu::quic
