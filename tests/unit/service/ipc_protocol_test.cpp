/*
 * Tests the IPC protocol helpers: framing of length-prefixed blocks, request encoding, decoding of
 * start payloads, building and parsing of status text, reply classification and command names.
 * ScriptedConnection supplies reads from a queue of chunks and accepts at most 3 bytes per write.
 * This makes ReadBlock and WriteBlock loop over short transfers, as they would on a real
 * transport. As the expected bytes show, lengths and commands go on the wire as 4-byte
 * little-endian integers. Each test builds its own connections, and the only thing the tests share
 * is the kSoon deadline.
 */
#include "corvane/service/ipc_protocol.h"

#include <gtest/gtest.h>

#include <deque>

namespace corvane::ipc {
namespace {

using platform::IoResult;

// A connection over scripted input, delivered in the chunk sizes given, recording the output.
class ScriptedConnection final : public platform::IpcConnection {
 public:
  // The chunks are delivered in order. then_close decides whether an exhausted queue reports the
  // end of the connection or a timeout.
  explicit ScriptedConnection(std::deque<std::string> chunks, bool then_close = true)
      : chunks_(std::move(chunks)), then_close_(then_close) {}
  // The deadline is ignored. A read never crosses a chunk boundary, so each chunk costs at least
  // one call. For example, an 8-byte buffer and a chunk "abc" give 3 bytes.
  IoResult Read(std::span<char> buffer, platform::Deadline) override {
    if (chunks_.empty())
      return {then_close_ ? IoResult::Status::kEnd : IoResult::Status::kTimeout, 0};
    std::string& chunk = chunks_.front();
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    // Only reads that deliver data are counted, not reads on an empty queue. The length-limit test
    // relies on this count.
    ++reads;
    chunk.erase(0, n);
    // A chunk that is only partly consumed stays at the front with its remainder, so the next read
    // continues inside it.
    if (chunk.empty()) chunks_.pop_front();
    return {IoResult::Status::kDone, n};
  }
  IoResult Write(std::span<const char> data, platform::Deadline) override {
    // At most 3 bytes a call, so writers must loop.
    const std::size_t n = std::min<std::size_t>(3, data.size());
    // Tests compare the accumulated bytes with the exact expected wire image.
    written.append(data.data(), n);
    return {IoResult::Status::kDone, n};
  }
  bool Flush(platform::Deadline) override { return true; }
  platform::IpcPeer Peer() override { return {}; }

  std::string written;
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  bool then_close_;
};

// Computed once, an hour ahead. The scripted connections never look at it, so it only has to lie
// in the future.
const platform::Deadline kSoon = std::chrono::steady_clock::now() + std::chrono::hours(1);

TEST(IpcFraming, BlocksRoundTripThroughShortReadsAndWrites) {
  ScriptedConnection out({});
  ASSERT_EQ(WriteBlock(out, "hello world", kSoon), BlockStatus::kOk);
  // 0x0b is 11, the length of "hello world", in four little-endian bytes, followed by the payload:
  // 4 + 11 = 15 bytes. The explicit length is needed because of the embedded NULs.
  EXPECT_EQ(out.written, std::string("\x0b\0\0\0hello world", 15));

  std::deque<std::string> chunks;
  // One byte per chunk, so ReadBlock has to reassemble the length and the body over 15 separate
  // reads.
  for (const char c : out.written) chunks.emplace_back(1, c);
  ScriptedConnection in(chunks);
  std::string block;
  ASSERT_EQ(ReadBlock(in, block, kSoon), BlockStatus::kOk);
  EXPECT_EQ(block, "hello world");

  // A zero length with no body counts as a complete empty block, not as the end of the connection.
  ScriptedConnection empty({std::string(4, '\0')});
  ASSERT_EQ(ReadBlock(empty, block, kSoon), BlockStatus::kOk);
  EXPECT_EQ(block, "");
}

TEST(IpcFraming, LengthLimitIsExactAndCheckedBeforeReading) {
  // The prefix is its own chunk and announces one byte more than the limit. The second chunk must
  // stay untouched.
  ScriptedConnection too_long({EncodeLength(kMaxBlockLength + 1), "payload that must stay unread"});
  std::string block;
  EXPECT_EQ(ReadBlock(too_long, block, kSoon), BlockStatus::kTooLong);
  // One read means ReadBlock rejected the length as soon as it was decoded and never asked for the
  // body.
  EXPECT_EQ(too_long.reads, 1) << "nothing after the length is read";

  // A block of exactly kMaxBlockLength bytes is accepted, so the limit is inclusive.
  ScriptedConnection at_limit({EncodeLength(kMaxBlockLength), std::string(kMaxBlockLength, 'x')});
  EXPECT_EQ(ReadBlock(at_limit, block, kSoon), BlockStatus::kOk);
  EXPECT_EQ(block.size(), kMaxBlockLength);
}

TEST(IpcFraming, ShortBlocksAndSilenceAreReported) {
  std::string block;
  // Only two of the four length bytes arrive before the end, which gives kEnd rather than a
  // partial length.
  ScriptedConnection short_length({std::string("\x05\0", 2)});
  EXPECT_EQ(ReadBlock(short_length, block, kSoon), BlockStatus::kEnd);
  // The prefix announces 5 bytes, but only 3 arrive before the end.
  ScriptedConnection short_body({EncodeLength(5), "abc"});
  EXPECT_EQ(ReadBlock(short_body, block, kSoon), BlockStatus::kEnd);
  // then_close is false, so after "ab" the empty queue reports a timeout, and ReadBlock passes
  // kTimeout up.
  ScriptedConnection silent({EncodeLength(5), "ab"}, false);
  EXPECT_EQ(ReadBlock(silent, block, kSoon), BlockStatus::kTimeout);
}

TEST(IpcFraming, RequestsAreCommandLengthPayloadLittleEndian) {
  // A request is the command, then the payload length, then the payload. With an empty payload it
  // is 8 bytes of header.
  EXPECT_EQ(EncodeRequest(4, ""), std::string("\x04\0\0\0\0\0\0\0", 8));
  // 0x01020304 is written low byte first as 04 03 02 01, followed by payload length 2 and then
  // "ab".
  EXPECT_EQ(EncodeRequest(0x01020304, "ab"), std::string("\x04\x03\x02\x01\x02\0\0\0ab", 10));
  const char bytes[4] = {'\x78', '\x56', '\x34', '\x12'};
  // Decoding is little-endian as well: the bytes 78 56 34 12 give 0x12345678.
  EXPECT_EQ(DecodeLength(bytes), 0x12345678u);
}

// The cases show these rules. An empty payload has no request. The first byte is the mode, and
// only '1' means proxy_only, so '2' does not. The second byte is skipped whatever it is, even 'X'.
// Everything after it is kept verbatim, including NUL bytes and a trailing CRLF.
TEST(StartPayload, DecodesModeAndConfiguration) {
  struct Case {
    std::string payload;
    bool present;
    bool proxy_only;
    std::string configuration;
  } cases[] = {
      {"", false, false, ""},
      {"1", true, true, ""},
      {"0\n", true, false, ""},
      {"1\n{}", true, true, "{}"},
      {"0\n{\"a\":1}\r\n", true, false, "{\"a\":1}\r\n"},
      {"2\n{}", true, false, "{}"},
      {"1X{}", true, true, "{}"},
      {std::string("1\n\0{", 4), true, true, std::string("\0{", 2)},
  };
  for (const Case& c : cases) {
    const auto request = DecodeStartPayload(c.payload);
    // ASSERT ends the test on a mismatch, since the checks below dereference the optional.
    ASSERT_EQ(request.has_value(), c.present) << c.payload;
    if (!request) continue;
    EXPECT_EQ(request->proxy_only, c.proxy_only) << c.payload;
    EXPECT_EQ(request->configuration, c.configuration) << c.payload;
  }
  // Encoding always writes the newline separator, even with an empty configuration.
  EXPECT_EQ(EncodeStartPayload(true, "{}"), "1\n{}");
  EXPECT_EQ(EncodeStartPayload(false, ""), "0\n");
}

TEST(StatusText, BuildsAndParsesBack) {
  // Aggregate initialisation with four values leaves socks_port at zero, so the text gets no socks
  // member.
  const StatusPayload status{true, false, 1048576, -5};
  const std::string text = BuildStatusText(status);
  // Booleans become 1 or 0, and a negative down count is printed as it is.
  EXPECT_EQ(text, "OK running=1 tunnel=0 up=1048576 down=-5");
  StatusPayload parsed;
  std::string error;
  ASSERT_TRUE(ParseStatusResponse(text, parsed, error));
  EXPECT_TRUE(parsed.running);
  EXPECT_FALSE(parsed.tunnel);
  EXPECT_EQ(parsed.up, 1048576);
  EXPECT_EQ(parsed.down, -5);
}

// The cases show these rules. A reply must start with "OK". Members are split on any whitespace,
// and the last duplicate wins. Bare words and unknown keys are ignored. running and tunnel are
// true only for "1". up and down take their leading digits and allow '+'. A missing value, a
// non-digit start or an overflow fails, naming the member. socks must be all digits in the range 1
// to 65535. For "ERR:" replies the error is the text after the prefix; for any other reply it is
// the whole reply.
TEST(StatusText, ParsingFollowsTheClientRules) {
  struct Case {
    std::string reply;
    bool ok;
    StatusPayload expected;
    std::string error;
  } cases[] = {
      {"OK", true, {}, ""},
      {"OK running=true tunnel=1", true, {false, true, 0, 0}, ""},
      {"OK up=7 up=9 junk running running=1 other=3", true, {true, false, 9, 0}, ""},
      {"OK\tup=12abc\ndown=+4", true, {false, false, 12, 4}, ""},
      {"OK down=9223372036854775807", true, {false, false, 0, 9223372036854775807}, ""},
      {"OK up=", false, {}, "Malformed status reply: up="},
      {"OK up=x1", false, {}, "Malformed status reply: up=x1"},
      {"OK down=99999999999999999999",
       false,
       {},
       "Malformed status reply: down=99999999999999999999"},
      {"ERR:Access denied.", false, {}, "Access denied."},
      {"O", false, {}, "O"},
      {"running=1", false, {}, "running=1"},
      // The SOCKS port of a running proxy-mode session, which the server adds at the end.
      {"OK running=1 tunnel=1 up=5 down=6", true, {true, true, 5, 6, 0}, ""},
      {"OK running=1 tunnel=1 up=5 down=6 socks=10807", true, {true, true, 5, 6, 10807}, ""},
      {"OK running=1 tunnel=1 up=5 down=6 socks=1", true, {true, true, 5, 6, 1}, ""},
      {"OK running=1 tunnel=1 up=5 down=6 socks=65535", true, {true, true, 5, 6, 65535}, ""},
      {"OK socks=2000 running=1", true, {true, false, 0, 0, 2000}, ""},
      {"OK socks=2000 socks=3000", true, {false, false, 0, 0, 3000}, ""},
      {"OK running=1 socks", true, {true, false, 0, 0, 0}, ""},
      {"OK running=1 socks=", false, {}, "Malformed status reply: socks="},
      {"OK running=1 socks=abc", false, {}, "Malformed status reply: socks=abc"},
      {"OK running=1 socks=10807x", false, {}, "Malformed status reply: socks=10807x"},
      {"OK running=1 socks=+10807", false, {}, "Malformed status reply: socks=+10807"},
      {"OK running=1 socks=-1", false, {}, "Malformed status reply: socks=-1"},
      {"OK running=1 socks=0", false, {}, "Malformed status reply: socks=0"},
      {"OK running=1 socks=65536", false, {}, "Malformed status reply: socks=65536"},
      {"OK running=1 socks=4294967297", false, {}, "Malformed status reply: socks=4294967297"},
      {"OK running=1 socks=99999999999999999999999",
       false,
       {},
       "Malformed status reply: socks=99999999999999999999999"},
  };
  for (const Case& c : cases) {
    // The output is seeded with non-default values. Because every case, failures included, expects
    // defaults for unset fields, this shows the output is reset before parsing.
    StatusPayload parsed{true, true, 1, 1, 1};
    std::string error;
    EXPECT_EQ(ParseStatusResponse(c.reply, parsed, error), c.ok) << c.reply;
    EXPECT_EQ(parsed.running, c.expected.running) << c.reply;
    EXPECT_EQ(parsed.tunnel, c.expected.tunnel) << c.reply;
    EXPECT_EQ(parsed.up, c.expected.up) << c.reply;
    EXPECT_EQ(parsed.down, c.expected.down) << c.reply;
    EXPECT_EQ(parsed.socks_port, c.expected.socks_port) << c.reply;
    // The error stays empty on success.
    EXPECT_EQ(error, c.error) << c.reply;
  }
}

// socks is appended last, and only when the port is nonzero.
TEST(StatusText, TheSocksPortIsATrailingMemberOnlyWhenThereIsOne) {
  EXPECT_EQ(BuildStatusText({true, true, 5, 6, 10807}),
            "OK running=1 tunnel=1 up=5 down=6 socks=10807");
  EXPECT_EQ(BuildStatusText({true, true, 5, 6, 0}), "OK running=1 tunnel=1 up=5 down=6");
  // 1 and 65535 are the two ends of the accepted port range, and 10807 is a value in between.
  for (const std::uint16_t port : {std::uint16_t{1}, std::uint16_t{10807}, std::uint16_t{65535}}) {
    const StatusPayload status{true, true, 1, 2, port};
    StatusPayload parsed;
    std::string error;
    ASSERT_TRUE(ParseStatusResponse(BuildStatusText(status), parsed, error)) << port;
    EXPECT_EQ(parsed.socks_port, port);
    EXPECT_TRUE(parsed.running);
    EXPECT_EQ(parsed.down, 2);
  }
}

// Matching is by case-sensitive prefix. "OKAY" counts as OK, while "ok" and "ERR" without the
// colon count as failures. "ERR:" with an empty message is still a rejection.
TEST(ReplyClassification, OkRejectionOrFailure) {
  EXPECT_EQ(ClassifyReply("OK").kind, ReplyKind::kOk);
  EXPECT_EQ(ClassifyReply("OKAY").kind, ReplyKind::kOk);
  EXPECT_EQ(ClassifyReply("ERR:").kind, ReplyKind::kRejected);
  EXPECT_EQ(ClassifyReply("ERR:Missing VPN config.").message, "Missing VPN config.");
  for (const char* reply : {"", "O", "ok", "ERR", "what"})
    EXPECT_EQ(ClassifyReply(reply).kind, ReplyKind::kFailed);
}

// Commands 1 to 4 have names, and 0 and 5 fall on either side of that range.
TEST(CommandNames, NameTheFourCommands) {
  EXPECT_EQ(CommandLogName(1), "ping");
  EXPECT_EQ(CommandLogName(2), "start");
  EXPECT_EQ(CommandLogName(3), "stop");
  EXPECT_EQ(CommandLogName(4), "status");
  EXPECT_EQ(CommandLogName(0), "unknown");
  EXPECT_EQ(CommandLogName(5), "unknown");
}

}  // namespace
}  // namespace corvane::ipc
