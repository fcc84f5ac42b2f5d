// WSClient end to end: events, reply operations on the wire, downloads.
#include "wecom_bot/client.hpp"

#include <openssl/evp.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "wecom_bot/tests/helpers.hpp"

namespace ovra::wecom {
namespace {

using test::AckPlan;
using test::FakeJson;
using test::FakeWeComServer;
using testing::LoopThread;
using testing::RecordingLogger;
using namespace std::chrono_literals;

// A WSClient on its own loop thread whose events are recorded as text for the test thread to look
// up. An event with one text, number or error argument is stored as "name:value", such as
// "reconnecting:1"; one carrying a frame is stored by its bare name.
struct ClientFixture {
  explicit ClientFixture(const std::string& url, int max_attempts = 10, int request_timeout = 2000) {
    WSClientOptions o;
    o.bot_id = "bot";
    o.secret = "secret";
    o.ws_url = url;
    // Kept small so that tests which reconnect do not sit through a long back-off.
    o.reconnect_interval = 5;
    o.max_reconnect_attempts = max_attempts;
    o.request_timeout = request_timeout;
    o.logger = logger;
    client = loop.call([&] {
      auto c = std::make_unique<WSClient>(o, loop.ioc());
      // Only these names are recorded; saw() can't find an event that is missing from this list.
      for (const char* name : {"connected", "authenticated", "disconnected", "reconnecting", "error", "message",
                               "message.text", "event", "event.enter_chat"}) {
        // The name is captured as a pointer to a string literal, which outlives the loop, so the
        // handler may use it after the constructor has returned.
        c->on(name, [this, name](const EventArgs& args) {
          std::string s = name;
          if (args.size() == 1) {
            if (auto* t = std::get_if<std::string>(&args.at(0))) s += ":" + *t;
            if (auto* n = std::get_if<int>(&args.at(0))) s += ":" + std::to_string(*n);
            if (auto* e = std::get_if<WeComError>(&args.at(0))) s += std::string(":") + e->what();
            // One text push stores its frame twice, for "message" and for "message.text". The
            // frame is stored before the event name, so a test that has seen the name finds the
            // frame too. The inner lock ends with this block; the mutex is not recursive, and the
            // lock below would otherwise block.
            if (std::holds_alternative<FramePtr>(args.at(0))) {
              std::lock_guard lock(mu);
              frames.push_back(args.frame());
            }
          }
          std::lock_guard lock(mu);
          events.push_back(s);
        });
      }
      return c;
    });
  }
  ~ClientFixture() {
    // The loop must stand still before the client goes: its connection manager may only be
    // destroyed once nothing runs on the loop any more.
    loop.stop();
    client.reset();
  }
  // Compares the whole text: "disconnected" does not match a recorded "disconnected:replaced".
  bool saw(const std::string& e) {
    std::lock_guard lock(mu);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  bool wait_for(const std::string& e) { return test::poll_until([&] { return saw(e); }, 10s); }
  // Blocks until the connect coroutine has ended. Authentication may finish later, which is why
  // tests wait for "authenticated" separately.
  void connect() { loop.start([&] { return client->connect(); }).get(); }
  // Runs one reply operation and waits for its acknowledgement, so consecutive calls reach the
  // server in the order written. `make` lives in this frame until get() returns, and the coroutine
  // may therefore use what the lambda captured.
  template <typename F>
  WsFrame call(F make) {
    return loop.start(make).get();
  }

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  // Guards `events` and `frames`, which the loop thread fills while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<WsFrame> frames;
  LoopThread loop;
  std::unique_ptr<WSClient> client;
};

// Sends one push of each kind, then every reply operation once, and compares the frames the server
// received as text, so that key order counts as well as content.
TEST(WeComClient, EventsAndReplyOperationsOnTheWire) {
  FakeWeComServer server;
  ClientFixture f(server.url());
  f.connect();
  ASSERT_TRUE(f.wait_for("authenticated"));
  EXPECT_TRUE(f.saw("connected"));
  EXPECT_TRUE(f.logger->contains("INFO Authenticated"));

  const FakeJson push = server.push_message({{"msgtype", "text"}, {"text", {{"content", "hi"}}}});
  ASSERT_TRUE(f.wait_for("message.text"));
  server.push_event({{"msgtype", "event"}, {"event", {{"eventtype", "enter_chat"}}}});
  ASSERT_TRUE(f.wait_for("event.enter_chat"));
  WsFrame frame;
  {
    std::lock_guard lock(f.mu);
    // The copy stored by the "message" event of the first push; its req_id is the one the replies
    // below must carry.
    frame = f.frames.front();
  }
  EXPECT_EQ(frame.dump(), push.dump()) << "handlers get the push frame exactly as received";
  const std::string req = push["headers"]["req_id"];
  auto& c = *f.client;
  const Json items = Json::parse(R"([{"msgtype": "image"}])");
  const Json card = Json::parse(R"({"card_type": "text_notice"})");
  const Json fb = Json::parse(R"({"id": "fb"})");

  // Items are given here although the stream is not finished: the expected frame has no msg_item.
  // The next call repeats them with finish set, and there they are sent.
  EXPECT_EQ(f.call([&] { return c.reply_stream(frame, "s1", "part", false, items); })["headers"]["req_id"], req);
  f.call([&] { return c.reply_stream(frame, "s1", "全部", true, items, fb); });
  f.call([&] { return c.reply_welcome(frame, Json::parse(R"({"msgtype": "text", "text": {"content": "hello"}})")); });
  f.call([&] { return c.reply_template_card(frame, card, fb); });
  f.call([&] { return c.reply_stream_with_card(frame, "s2", "x", false, nullptr, nullptr, card); });
  f.call([&] { return c.update_template_card(frame, card, {"u1"}); });
  // The chat id is given twice on purpose; the expected body shows that the one in the body wins
  // over the argument.
  f.call([&] { return c.send_message("chat-1", Json::parse(R"({"msgtype": "markdown", "chatid": "chat-2"})")); });
  // No headers and an empty cmd: the reply goes out with an empty req_id and the ordinary response
  // cmd.
  f.call([&] { return c.reply(Json::object(), Json::parse(R"({"k": 1})"), ""); });

  std::vector<std::string> wire;
  // Subscription and heartbeat frames are not replies, and heartbeats depend on timing; leaving
  // both out makes the indexes below match the calls above.
  for (const auto& fr : server.frames())
    if (fr.value("cmd", "") != "aibot_subscribe" && fr.value("cmd", "") != "ping") wire.push_back(fr.dump());
  const std::vector<std::string> expected = {
      R"({"cmd":"aibot_respond_msg","headers":{"req_id":")" + req +
          R"("},"body":{"msgtype":"stream","stream":{"id":"s1","finish":false,"content":"part"}}})",
      R"({"cmd":"aibot_respond_msg","headers":{"req_id":")" + req +
          R"("},"body":{"msgtype":"stream","stream":{"id":"s1","finish":true,"content":"全部","msg_item":[{"msgtype":"image"}],"feedback":{"id":"fb"}}}})",
      R"({"cmd":"aibot_respond_welcome_msg","headers":{"req_id":")" + req +
          R"("},"body":{"msgtype":"text","text":{"content":"hello"}}})",
      R"({"cmd":"aibot_respond_msg","headers":{"req_id":")" + req +
          R"("},"body":{"msgtype":"template_card","template_card":{"card_type":"text_notice","feedback":{"id":"fb"}}}})",
      R"({"cmd":"aibot_respond_msg","headers":{"req_id":")" + req +
          R"("},"body":{"msgtype":"stream_with_template_card","stream":{"id":"s2","finish":false,"content":"x"},"template_card":{"card_type":"text_notice"}}})",
      R"({"cmd":"aibot_respond_update_msg","headers":{"req_id":")" + req +
          R"("},"body":{"response_type":"update_template_card","template_card":{"card_type":"text_notice"},"userids":["u1"]}})",
  };
  // Eight calls were made and six have a fixed text. The other two are checked one by one below:
  // wire[6] is send_message, wire[7] the reply without headers.
  ASSERT_EQ(wire.size(), expected.size() + 2);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(wire[i], expected[i]);
  // The frame is gone before the reply runs: a streamed reply reads it at once.
  const WsFrame ack = f.call([&] { return c.reply_stream(Json{{"headers", {{"req_id", req}}}}, "s3", "t", true); });
  EXPECT_EQ(ack["headers"]["req_id"], req);
  const auto proactive = Json::parse(wire[6]);
  EXPECT_EQ(proactive["cmd"], "aibot_send_msg");
  // Only the prefix can be compared, since the rest of the id is generated for each call.
  EXPECT_EQ(std::string(proactive["headers"]["req_id"]).rfind("aibot_send_msg_", 0), 0u);
  EXPECT_EQ(proactive["body"].dump(), R"({"chatid":"chat-2","msgtype":"markdown"})");
  EXPECT_EQ(wire[7], R"({"cmd":"aibot_respond_msg","headers":{"req_id":""},"body":{"k":1}})");
}

// Follows the started state: giving up on reconnecting leaves the client started, so connect()
// only warns until disconnect() has been called.
TEST(WeComClient, ConnectAndDisconnectRules) {
  FakeWeComServer server;
  server.refuse_connections(true);
  // One attempt allowed: the first opening fails, "reconnecting:1" follows, then the error, and
  // connect() returns by itself.
  ClientFixture f(server.url(), 1);
  f.connect();
  EXPECT_TRUE(f.saw("reconnecting:1"));
  EXPECT_TRUE(f.saw("error:Max reconnect attempts exceeded"));
  server.refuse_connections(false);
  f.connect();  // still started after giving up
  EXPECT_TRUE(f.logger->contains("WARN Client already connected"));
  // The server accepts connections by now, so this shows that the second connect() did not try to
  // open one.
  EXPECT_FALSE(f.saw("connected"));
  f.loop.call([&] { f.client->disconnect(); });
  EXPECT_TRUE(f.logger->contains("INFO Disconnecting..."));
  EXPECT_TRUE(f.logger->contains("INFO Disconnected"));
  f.connect();  // starts over
  EXPECT_TRUE(f.wait_for("authenticated"));
  EXPECT_TRUE(f.loop.call([&] { return f.client->is_connected(); }));
  f.loop.call([&] { f.client->disconnect(); });
  // The second call finds the client no longer started and must only log the warning.
  f.loop.call([&] { f.client->disconnect(); });
  EXPECT_TRUE(f.logger->contains("WARN Client not connected"));
}

TEST(WeComClient, DisconnectedEventCarriesTheReason) {
  FakeWeComServer server;
  ClientFixture f(server.url());
  f.connect();
  ASSERT_TRUE(f.wait_for("authenticated"));
  // The server closes, not the client, so the reason text must arrive with the event and
  // reconnecting must begin at attempt 1.
  server.close_connections(4000, "replaced");
  EXPECT_TRUE(f.wait_for("disconnected:replaced"));
  EXPECT_TRUE(f.wait_for("reconnecting:1"));
}

// ---- downloads ----

std::string encrypt(const std::string& data, const std::string& key) {
  // Pads to blocks of 32 bytes, not to AES's 16, with each added byte holding the pad length. The
  // 12 bytes of MediaServer's data get 20 bytes of value 20; data that already fills a block gets
  // 32 more, so there is always a pad to remove.
  const std::size_t pad = 32 - data.size() % 32;
  const std::string plain = data + std::string(pad, static_cast<char>(pad));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The key also serves as the IV: CBC reads its first 16 bytes. The key must hold 32 bytes,
  // because OpenSSL reads that many without knowing the string's length.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);
  // The text is padded already; OpenSSL's own padding would hold back a further block for a final
  // call. With it off and whole blocks as input, the single update below writes the complete
  // cipher text.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A local HTTP server with one path per download outcome: an encrypted file with a name, plain
// bytes, an oversized body, a 404 and a late answer.
struct MediaServer {
  MediaServer() {
    svr.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      // The name is percent-encoded UTF-8: the bytes E5 9B BE are the character 图, so the client
      // should report 图.png.
      res.set_header("Content-Disposition", "attachment; filename*=UTF-8''%E5%9B%BE.png");
      res.set_content(cipher, "application/octet-stream");
    });
    svr.Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("raw", "text/plain"); });
    // One byte past the bound, with its length declared as cpp-httplib does.
    svr.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(ws::kMaxDownloadBytes + 1, 'x'), "application/octet-stream");
    });
    svr.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    svr.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Must stay longer than the request timeout of the test that expects a time-out, which is
      // 300.
      std::this_thread::sleep_for(1000ms);
      res.set_content("late", "text/plain");
    });
    // Takes any free port, and binds before the thread starts so that url() has the real port from
    // the beginning.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    test::poll_until([&] { return svr.is_running(); });
  }
  ~MediaServer() {
    // Makes listen_after_bind() return; without it the join below would wait for ever.
    svr.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Declaration order matters here: `cipher` is computed from `data` and `key`, so both must be
  // initialised before it.
  std::string key = random::secure_bytes(32);
  std::string data = "PNG-bytes \x01\x02";
  std::string cipher = encrypt(data, key);
  httplib::Server svr;
  int port = 0;
  std::thread thread;
};

TEST(WeComDownload, DecryptsAndNamesTheFile) {
  MediaServer media;
  // connect() is never called, so this address goes unused; downloads work without a WebSocket
  // connection.
  ClientFixture f("ws://127.0.0.1:9");
  // 32 bytes give 44 base64 characters, the last one a "=". Cutting at 43 drops it, so the client
  // has to accept a key without padding.
  const std::string key43 = random::base64(media.key).substr(0, 43);
  auto res = f.loop.start([&] { return f.client->download_file(media.url("/file"), key43); }).get();
  EXPECT_EQ(res.content, media.data);
  EXPECT_EQ(res.file_name, "图.png");
  EXPECT_TRUE(f.logger->contains("INFO Downloading and decrypting file..."));
  EXPECT_TRUE(f.logger->contains("INFO File downloaded successfully"));
  EXPECT_TRUE(f.logger->contains("INFO File downloaded and decrypted successfully"));

  auto raw = f.loop.start([&] { return f.client->download_file(media.url("/file")); }).get();
  EXPECT_EQ(raw.content, media.cipher) << "without a key the bytes come back as fetched";
  EXPECT_TRUE(f.logger->contains("WARN No aes_key provided, returning raw file data"));

  auto plain = f.loop.start([&] { return f.client->api().download_file_raw(media.url("/plain")); }).get();
  EXPECT_EQ(plain.content, "raw");
  // This path sends no Content-Disposition, so there is no name to report.
  EXPECT_FALSE(plain.file_name);
}

// Runs each kind of failed fetch and checks that the caller gets a WeComError of the right kind,
// and that both the download and the download/decrypt step logged the same text.
TEST(WeComDownload, FailuresAreLoggedTwiceAndHandedOn) {
  MediaServer media;
  struct Case {
    std::string url;
    WeComError::Kind kind;
    std::string said = "";  // part of the failure's text
  } cases[] = {{media.url("/missing"), WeComError::Kind::http},
               {media.url("/slow"), WeComError::Kind::timeout},
               {"http://127.0.0.1:9/refused", WeComError::Kind::general},
               {media.url("/big"), WeComError::Kind::general, "response body larger than 16 MiB"},
               // A media address may carry a key in its query: never in the text.
               {"ftp://127.0.0.1:9/file?key=s3cret", WeComError::Kind::general, "Invalid URL: ftp://127.0.0.1:9/file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new client for each case, so that log lines of an earlier failure can't satisfy the checks
    // of a later one.
    ClientFixture f("ws://127.0.0.1:9", 10, 300);
    // No case expects the decryption kind: each has to fail while fetching, before the key given
    // here matters.
    auto fut = f.loop.start([&] { return f.client->download_file(c.url, "a2V5"); });
    try {
      // Rethrows the coroutine's failure on the test thread. An exception of another type passes
      // the catch below and fails the test.
      fut.get();
      ADD_FAILURE() << "no failure";
    } catch (const WeComError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
      // Checked for every case, though only the ftp address has a query; its expected text ends
      // before the question mark.
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
      EXPECT_TRUE(f.logger->contains(std::string("ERROR File download failed: ") + e.what())) << f.logger->dump();
      EXPECT_TRUE(f.logger->contains(std::string("ERROR File download/decrypt failed: ") + e.what()));
    }
  }
}

}  // namespace
}  // namespace ovra::wecom
