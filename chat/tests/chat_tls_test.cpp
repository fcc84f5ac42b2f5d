/*
 * Runs chat exchanges against a local TLS server whose certificate comes from a freshly generated
 * CA: the reply arrives when the client is given that CA's file, while a text starting with
 * kFailurePrefix comes back when it is given no CA file or another CA's.
 */
#include "chat/chat_client.hpp"

#include <gtest/gtest.h>

#include "tests/fake_chat/fake_chat.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"

namespace ovra::chat {
namespace {

using test::ChatScript;
using test::FakeChatService;

TEST(ChatTls, ServerIsVerified) {
  test::TempDir dir;
  const auto ca = test::TestCa::generate();
  const auto ca_file = ca.write_to(dir.path());
  test::TempDir other_dir;
  const auto other_ca_file = test::TestCa::generate("another CA").write_to(other_dir.path());

  FakeChatService chat(test::TlsFiles{(dir / "server.pem").string(), (dir / "server.key").string()});
  chat.set_default(ChatScript::sse({"secure"}));
  const ChatConfig cfg(chat.base_url(), "1", "agent-1", "tok");

  ChatOptions trusted;
  trusted.ca_file = ca_file.string();
  EXPECT_EQ(fetch_chat_reply("q", cfg, trusted), "secure");

  ChatOptions wrong_ca;
  wrong_ca.ca_file = other_ca_file.string();
  // Default options name no CA file, so the generated CA has to be refused there just as under the
  // unrelated one.
  for (const ChatOptions& o : {ChatOptions{}, wrong_ca}) {
    const auto reply = fetch_chat_reply("q", cfg, o);
    EXPECT_EQ(reply.rfind(std::string(kFailurePrefix), 0), 0u) << reply;
  }
  // Only the trusted exchange got as far as a request.
  EXPECT_EQ(chat.request_count(), 1u);
}

}  // namespace
}  // namespace ovra::chat
