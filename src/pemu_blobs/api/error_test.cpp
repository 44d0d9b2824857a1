// Tests of the client errors: display rows, conversions keeping kind and text, and the serialised Error with
// its kind codes.
#include "pemu_blobs/api/error.hpp"

#include <gtest/gtest.h>

namespace pemu::blobs::api {
namespace {

// Checks what callers and logs see of the client errors: fixed top-level texts, the detail found
// through the cause, and the I/O error that to_error gives back. The first test builds each error
// type from a small source and compares kind and text, the second sends hashweave errors through
// the implicit conversion to Error. The last one works on raw bytes, so it pins the serialised
// form itself and not just that encode and decode agree with each other.
TEST(ClientErrors, DisplayRows) {
  Error e = Error::io(IoKind::InvalidData, "invalid size");
  EXPECT_EQ(e.message(), "Error::Io");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "invalid size");
  EXPECT_EQ(e.to_string(), "Error::Io: invalid size");

  // Uses the implicit conversion from IoError. The default source_location argument is evaluated
  // at the call, so meta() must name this test's file and not the header.
  RequestError r = IoError(IoKind::Other, "unexpected end of stream");
  EXPECT_EQ(r.kind(), RequestErrorKind::Inner);
  EXPECT_EQ(r.message(), "inner error: Error::Io");
  EXPECT_EQ(r.to_error().io_error().kind(), IoKind::Other);
  EXPECT_EQ(r.to_error().io_error().message(), "unexpected end of stream");
  EXPECT_NE(std::string(r.meta().file_name()).find("error_test.cpp"), std::string::npos);

  // Passed by value, so e is copied and the result must hold the same kind and text.
  RequestError inner = RequestError::inner(e);
  EXPECT_EQ(inner.to_error().io_error().kind(), IoKind::InvalidData);
  EXPECT_EQ(inner.to_error().io_error().message(), "invalid size");

  base::async::SendError closed(base::async::ChannelErrorKind::Closed);
  IoError io = from_channel(closed);
  EXPECT_EQ(io.kind(), IoKind::BrokenPipe);
  RequestError rpc = RequestError::rpc(base::AnyError(closed), io);
  // The rpc text includes its source's message, unlike the inner text above, which is fixed.
  EXPECT_EQ(rpc.message(), "rpc error: " + std::string(closed.message()));
  EXPECT_EQ(rpc.to_error().io_error().kind(), IoKind::BrokenPipe);

  ExportWeaveError x = hashweave::EncodeError::leaf_hash_mismatch(hashweave::ChunkNum(3));
  EXPECT_EQ(x.message(), "encode error");
  // message() stays at the bare kind text; the chunk number 3 shows up only because to_string
  // joins the cause to it.
  EXPECT_EQ(x.to_string(), "encode error: LeafHashMismatch(3)");
  EXPECT_EQ(ExportWeaveError(IoError(IoKind::NotFound)).message(), "io error");
  struct ChannelCase {
    ExportWeaveError error;
    ExportWeaveErrorKind kind;
    std::string_view text;
  };
  // One row for each channel overload, and two for ActorError, whose kind decides: NoReply is a
  // missing one-shot reply, Stopped a request that could not be opened.
  const ChannelCase channel_cases[] = {
      {ExportWeaveError::channel(closed), ExportWeaveErrorKind::Send, "send error"},
      {ExportWeaveError::channel(base::async::RecvError(base::async::ChannelErrorKind::Closed)),
       ExportWeaveErrorKind::MpscRecv, "mpsc recv error"},
      {ExportWeaveError::channel(base::async::ActorError(base::async::ActorErrorKind::NoReply)),
       ExportWeaveErrorKind::OneshotRecv, "oneshot recv error"},
      {ExportWeaveError::channel(base::async::ActorError(base::async::ActorErrorKind::Stopped)),
       ExportWeaveErrorKind::Request, "request error"},
  };
  for (const ChannelCase& c : channel_cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
  // channel() fills both halves from one error: the source, and the I/O error from from_channel,
  // where Stopped is broken pipe.
  RequestError stopped = RequestError::channel(base::async::ActorError(base::async::ActorErrorKind::Stopped));
  EXPECT_EQ(stopped.kind(), RequestErrorKind::Rpc);
  EXPECT_EQ(stopped.to_error().io_error().kind(), IoKind::BrokenPipe);
}

TEST(ClientErrors, HashweaveErrorsKeepKindAndText) {
  struct Case {
    hashweave::IoErrorKind from;
    IoKind to;
  };
  const Case cases[] = {
      {hashweave::IoErrorKind::NotFound, IoKind::NotFound},
      {hashweave::IoErrorKind::PermissionDenied, IoKind::PermissionDenied},
      {hashweave::IoErrorKind::Interrupted, IoKind::Interrupted},
      {hashweave::IoErrorKind::UnexpectedEof, IoKind::UnexpectedEof},
      {hashweave::IoErrorKind::InvalidInput, IoKind::InvalidInput},
      {hashweave::IoErrorKind::InvalidData, IoKind::InvalidData},
      {hashweave::IoErrorKind::NotConnected, IoKind::NotConnected},
      {hashweave::IoErrorKind::BrokenPipe, IoKind::BrokenPipe},
      {hashweave::IoErrorKind::Other, IoKind::Other},
  };
  for (const Case& c : cases) {
    // The number in the text differs for each kind, so a message that came from another case would
    // be noticed.
    Error e = hashweave::IoError(c.from, "text " + std::to_string(static_cast<int>(c.from)));
    EXPECT_EQ(e.io_error().kind(), c.to);
    EXPECT_EQ(e.io_error().message(), "text " + std::to_string(static_cast<int>(c.from)));
  }
  // A decode error becomes an I/O error first, with its own kind and text.
  Error d = hashweave::DecodeError::leaf_hash_mismatch(hashweave::ChunkNum(2)).to_io_error();
  // The text gives a byte offset: chunk 2 of 1024 bytes each starts at 2048.
  EXPECT_EQ(d.io_error().kind(), IoKind::InvalidData);
  EXPECT_EQ(d.io_error().message(), "leaf hash mismatch (offset 2048)");
}

TEST(ClientErrors, SerialisedKindCodes) {
  struct Case {
    uint8_t code;
    IoKind kind;
  };
  // The rows sit around the places where the codes could slip: 15 and 17 beside the gap at 16, 26
  // after the gap at 25, and 38 and 39 on either side of the table's end.
  const Case cases[] = {{0, IoKind::AddrInUse},     {15, IoKind::InvalidData},   {16, IoKind::Other},
                        {17, IoKind::InvalidInput}, {23, IoKind::NotFound},      {25, IoKind::Other},
                        {26, IoKind::OutOfMemory},  {35, IoKind::UnexpectedEof}, {38, IoKind::WriteZero},
                        {39, IoKind::Other},        {200, IoKind::Other},        {255, IoKind::Other}};
  for (const Case& c : cases) {
    // Variant index 0, the kind code, the length 2, then the two bytes of the message.
    std::vector<uint8_t> bytes = {0, c.code, 2, 'h', 'i'};
    base::codec::Reader r(bytes);
    auto e = Error::decode(r);
    // Stops the test on a failed decode, since the lines below dereference e.
    ASSERT_TRUE(e.has_value()) << int(c.code);
    EXPECT_EQ(e->io_error().kind(), c.kind) << int(c.code);
    EXPECT_EQ(e->io_error().message(), "hi");
  }
  // Every kind writes a code that reads back as itself, or as other when it has none.
  for (int k = 0; k <= static_cast<int>(IoKind::Other); ++k) {
    // The loop needs the enumerators to run from 0 without holes and Other to stay last; a kind
    // added after Other would not be tested.
    const auto kind = static_cast<IoKind>(k);
    base::codec::Writer w;
    Error::io(kind, "x").encode(w);
    base::codec::Reader r(w.buf());
    IoKind back = Error::decode(r).value().io_error().kind();
    // The comparison relies on the kinds without a code being declared together, from
    // FilesystemLoop on. For a kind before it, reading back as other is a failure.
    EXPECT_TRUE(back == kind || (kind >= IoKind::FilesystemLoop && back == IoKind::Other)) << k;
  }
  // In turn: an unknown variant index, input that ends after the kind code, a message byte that is
  // not UTF-8, and a length of 9 with one byte left.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{1, 0, 0}, std::vector<uint8_t>{0, 4},
                                   std::vector<uint8_t>{0, 4, 1, 0xff}, std::vector<uint8_t>{0, 4, 9, 'a'}}) {
    base::codec::Reader r(bad);
    EXPECT_FALSE(Error::decode(r).has_value());
  }
}

}  // namespace
}  // namespace pemu::blobs::api
