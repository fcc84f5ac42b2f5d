// The chat stream behind a proxy that breaks its connection at chosen
// moments: every stream ends with the whole answer or with a failure value,
// never with no value (or part of the answer) and no failure, and a request
// that reached the service is never sent to it again.
#include "chat/chat_client.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_chat/fake_chat.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/support.hpp"

namespace ovra::chat {
namespace {

using namespace std::chrono_literals;
using test::ChatScript;
using test::FakeChatService;
using test::FaultProxy;
using test::poll_until;
using Direction = FaultProxy::Direction;

const std::vector<std::string> kPieces = {"回答", "，第一段", "，第二段", "，完。"};

std::string whole_answer() {
  std::string s;
  for (const auto& p : kPieces) s += p;
  return s;
}

class ChatFaultTest : public ::testing::Test {
 protected:
  ChatFaultTest() {
    // Paced, so the body goes out in chunks as a real agent's does.
    chat.set_handler([](const test::RecordedRequest&) -> std::optional<ChatScript> {
      return ChatScript::sse(kPieces).pace(5ms);
    });
    proxy.on_to_client([this](FaultProxy::ConnId conn, std::uint64_t, std::string_view bytes) {
      std::lock_guard g(mu);
      if (conn == 1) first_response.append(bytes);
    });
  }
  ChatConfig config() const { return ChatConfig("http://" + proxy.address(), "1", "agent-1", "tok"); }
  std::vector<std::string> stream() {
    ChatOptions o;
    // Only a safety net: every case here ends on its own.
    o.connect_timeout = 20s;
    o.idle_timeout = 20s;
    ChatStream s(kPieces[0], config(), o);
    std::vector<std::string> values;
    while (auto v = s.next()) values.push_back(*v);
    return values;
  }
  std::string response_of_first_stream() {
    std::lock_guard g(mu);
    return first_response;
  }

  FakeChatService chat;
  FaultProxy proxy{{.target_port = static_cast<std::uint16_t>(chat.port())}};
  std::mutex mu;
  std::string first_response;
};

TEST_F(ChatFaultTest, EveryCutStreamEndsWithTheAnswerOrAFailureAndReachesTheServiceOnce) {
  // A whole stream first, to learn where its parts lie on the wire.
  ASSERT_EQ(stream().back(), whole_answer());
  const std::string wire = response_of_first_stream();
  const auto head_end = wire.find("\r\n\r\n");
  const auto first_event_end = wire.find("\n\n\r\n", head_end);  // the event and its chunk's end
  const auto last_chunk = wire.rfind("0\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << wire;
  ASSERT_NE(first_event_end, std::string::npos) << wire;
  ASSERT_EQ(last_chunk + 5, wire.size()) << wire;

  struct Moment {
    const char* name;
    Direction dir;
    std::uint64_t bytes;  // forwarded in that direction before the cut
  };
  const Moment moments[] = {
      {"before the request is written", Direction::to_server, 0},
      {"mid-request", Direction::to_server, 20},
      {"after the request, before any byte back", Direction::to_client, 0},
      {"mid status line", Direction::to_client, 8},
      {"mid headers", Direction::to_client, head_end / 2 + 10},
      {"after the headers", Direction::to_client, head_end + 4},
      {"mid first event", Direction::to_client, head_end + 4 + 12},
      {"after the first event", Direction::to_client, first_event_end + 4},
      {"before the last chunk", Direction::to_client, last_chunk},
      {"mid last chunk", Direction::to_client, last_chunk + 2},
  };
  // The connection is new, or the one an earlier whole answer used (when
  // one is still open): the cut then strikes a connection that had been
  // idle, as a proxy or NAT that dropped it would.
  for (const bool after_whole_answer : {false, true}) {
    for (const bool reset : {false, true}) {
      for (const auto& m : moments) {
        SCOPED_TRACE(std::string(m.name) + (reset ? ", reset" : ", closed") +
                     (after_whole_answer ? ", after a whole answer" : ", new connection"));
        if (after_whole_answer) {
          ASSERT_EQ(stream().back(), whole_answer());
          // A connection closed with its answer is soon gone at the proxy
          // too; one still open is kept for reuse.
          poll_until([&] { return proxy.open_connections().empty(); }, 300ms);
          const auto open = proxy.open_connections();
          if (open.empty() || !proxy.cut_after(m.bytes, m.dir, reset, open.back()))
            proxy.cut_after(m.bytes, m.dir, reset);
        } else {
          for (const auto id : proxy.open_connections()) proxy.inject(FaultProxy::Fault::reset, id);
          ASSERT_TRUE(poll_until([&] { return proxy.open_connections().empty(); }));
          proxy.cut_after(m.bytes, m.dir, reset);
        }
        const auto asked_before = chat.request_count();
        const auto values = stream();
        if (values.empty()) {
          ADD_FAILURE() << "no value and no failure";
          continue;
        }
        const std::string& last = values.back();
        EXPECT_TRUE(last == whole_answer() || last.rfind(std::string(kFailurePrefix), 0) == 0) << last;
        EXPECT_LE(chat.request_count() - asked_before, 1u) << "the request reached the service twice";
      }
    }
  }
}

}  // namespace
}  // namespace ovra::chat
