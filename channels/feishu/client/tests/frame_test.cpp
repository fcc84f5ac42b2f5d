/*
 * Pins down the wire format of the long connection's frames. Fixed byte strings check the encoder
 * on its own, round trips check that the decoder undoes it, and damaged input checks that decoding
 * yields no frame. The last test covers how an acknowledgement is built from a received frame.
 */
#include "channels/feishu/client/frame.hpp"

#include <gtest/gtest.h>

namespace ovra::feishu {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends them
// one by one so that zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(FeishuFrame, PingIsEncodedWithEveryRequiredFieldEvenWhenZero) {
  // SeqID 0, LogID 0, service 7, method 0, one header type=ping, no payload.
  const std::string expected = bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x07, 0x20, 0x00, 0x2A, 0x0C, 0x0A, 0x04, 't', 'y',
                                      'p', 'e', 0x12, 0x04, 'p', 'i', 'n', 'g'});
  // Compared with literal bytes because a round trip alone would miss a mistake that encoder and
  // decoder share.
  EXPECT_EQ(encode_frame(make_ping(7)), expected);
  EXPECT_EQ(encode_frame(Frame{}), bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00}));
}

TEST(FeishuFrame, RoundTrips) {
  struct Case {
    const char* name;
    Frame frame;
  };
  Frame full;
  // The largest 64-bit unsigned value, which a signed or narrower conversion would damage.
  full.seq_id = 18446744073709551615ULL;
  full.log_id = 7241234567890123456ULL;
  full.service = -2;  // int32 values keep their sign and width
  full.method = kMethodData;
  // The second "type" checks that headers stay an ordered list; a map would merge the two.
  full.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "2"}, {"seq", "0"}, {"type", "dup"}};
  full.payload_encoding = "";
  full.payload_type = "";
  // The explicit length of 13 is needed because the literal contains a zero byte, where the
  // constructor would otherwise stop after 11 bytes.
  full.payload = std::string("{\"a\":\"\xE4\xBD\xA0\"}\0\xFF", 13);
  full.log_id_new = "02abc";
  Frame empty_payload;
  empty_payload.payload = "";
  const Case cases[] = {{"zeros", Frame{}}, {"ping", make_ping(2147483647)}, {"full", full},
                        {"empty payload stays present", empty_payload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = decode_frame(encode_frame(c.frame));
    // ASSERT rather than EXPECT, as the next line dereferences the result.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.frame);
  }
}

TEST(FeishuFrame, DecoderSkipsUnknownFieldsAndRejectsIncompleteFrames) {
  std::string wire = encode_frame(make_ping(3));
  // The extra fields follow a complete ping, so the known values must come through unchanged.
  wire += bytes({0x78, 0x05});                     // field 15, varint
  wire += bytes({0xA2, 0x01, 0x03, 'x', 'y', 'z'});  // field 20, length-delimited
  auto f = decode_frame(wire);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->service, 3);
  EXPECT_EQ(f->header("type"), "ping");

  const struct {
    const char* name;
    std::string wire;
  } bad[] = {
      {"method missing", bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00})},
      {"SeqID missing", bytes({0x10, 0x00, 0x18, 0x00, 0x20, 0x00})},
      {"truncated header", bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00, 0x2A, 0x05, 0x0A})},
      {"header without value", bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00, 0x2A, 0x03, 0x0A, 0x01, 'k'})},
      {"not protobuf", "hello, world"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_frame(c.wire).has_value());
  }
}

TEST(FeishuFrame, AckEchoesTheFrameAddsBizRtAndReplacesThePayload) {
  Frame last;
  last.seq_id = 41;
  last.log_id = 99;
  last.service = 12;
  last.method = kMethodData;
  last.headers = {{"type", "event"}, {"message_id", "m"}, {"sum", "2"}, {"seq", "1"}, {"trace_id", "t"}};
  last.payload = "second half";
  last.log_id_new = "02xyz";
  const Frame ack = make_ack(last, std::chrono::milliseconds(3));
  EXPECT_EQ(ack.seq_id, 41u);
  EXPECT_EQ(ack.log_id, 99u);
  EXPECT_EQ(ack.service, 12);
  EXPECT_EQ(ack.method, kMethodData);
  EXPECT_EQ(ack.log_id_new, "02xyz");
  // The five received headers plus biz_rt.
  ASSERT_EQ(ack.headers.size(), 6u);
  EXPECT_EQ(ack.headers.back(), (std::pair<std::string, std::string>{"biz_rt", "3"}));
  EXPECT_EQ(ack.payload, "{\"code\":200}");
  // The optional third argument sets the code in the payload; the call above shows its default of
  // 200.
  EXPECT_EQ(make_ack(last, std::chrono::milliseconds(0), 500).payload, "{\"code\":500}");
}

}  // namespace
}  // namespace ovra::feishu
