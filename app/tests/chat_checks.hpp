// What every end-to-end test checks at the fake chat service: exactly one
// request, for the user's text, on behalf of the stored agent, with the
// start-up platform and the stored login token.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/fake_chat/fake_chat.hpp"

namespace ovra::test {

inline void expect_one_chat_request(const FakeChatService& chat, const std::string& prompt,
                                    const std::string& agent_id, const std::string& platform,
                                    const std::string& token) {
  const auto asked = chat.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].param("prompt"), prompt);
  EXPECT_EQ(asked[0].param("agent_id"), agent_id);
  EXPECT_EQ(asked[0].param("platform"), platform);
  EXPECT_EQ(asked[0].param("token"), token);
}

}  // namespace ovra::test
