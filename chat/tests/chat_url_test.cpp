/*
 * Checks the request address that build_chat_url makes from a prompt and a configuration. A table
 * drives the first test: each row's JSON text is parsed, turned into a ChatConfig and passed on
 * with the prompt, and the whole address is compared, which pins parameter order, encoding and
 * defaults together. The second test builds its ChatConfig directly and looks only at the part of
 * a long address that holds the prompt.
 */
#include "chat/chat_client.hpp"

#include <gtest/gtest.h>

namespace ovra::chat {
namespace {

struct UrlCase {
  const char* name;
  const char* config;  // JSON record
  const char* prompt;
  // Empty when no base is left, either because apiBaseUrl is "" or because removing its trailing
  // slashes uses it up, as with "///".
  const char* expected;
};

// Absent keys still yield their parameter: chat_group_id, think and search fall back to 0,
// file_url to %5B%5D (an encoded []), the others to an empty value. A '/' in a value stays as it
// is, while '+' becomes %2B and a blank %20. A defaultAgentId of 0 counts as no id, whereas 42
// gives agent_id=42.
const UrlCase kUrlCases[] = {
    {"four usual keys", R"({"apiBaseUrl":"https://h/api_dev","platform":"1","defaultAgentId":"ag-1","token":"tok"})",
     "hi",
     "https://h/api_dev/agent/chat/create?prompt=hi&agent_id=ag-1&chat_group_id=0&file_url=%5B%5D&platform=1"
     "&token=tok&think=0&search=0&plugin_id=&plugin_param=&template_id=&bot=1"},
    {"prompt encoding", R"({"apiBaseUrl":"http://h"})", "你好 a/b?",
     "http://h/agent/chat/create?prompt=%E4%BD%A0%E5%A5%BD%20a/b%3F&agent_id=&chat_group_id=0&file_url=%5B%5D"
     "&platform=&token=&think=0&search=0&plugin_id=&plugin_param=&template_id=&bot=1"},
    {"reserved characters", R"({"apiBaseUrl":"http://h"})", "a+b=c&d",
     "http://h/agent/chat/create?prompt=a%2Bb%3Dc%26d&agent_id=&chat_group_id=0&file_url=%5B%5D"
     "&platform=&token=&think=0&search=0&plugin_id=&plugin_param=&template_id=&bot=1"},
    {"unreserved characters stay", R"({"apiBaseUrl":"http://h"})", "A-z_0.9~/",
     "http://h/agent/chat/create?prompt=A-z_0.9~/&agent_id=&chat_group_id=0&file_url=%5B%5D"
     "&platform=&token=&think=0&search=0&plugin_id=&plugin_param=&template_id=&bot=1"},
    {"trailing slashes removed", R"({"apiBaseUrl":"http://h/api//"})", "",
     "http://h/api/agent/chat/create?prompt=&agent_id=&chat_group_id=0&file_url=%5B%5D"
     "&platform=&token=&think=0&search=0&plugin_id=&plugin_param=&template_id=&bot=1"},
    {"number agent id", R"({"apiBaseUrl":"http://h","defaultAgentId":42})", "x",
     "http://h/agent/chat/create?prompt=x&agent_id=42&chat_group_id=0&file_url=%5B%5D"
     "&platform=&token=&think=0&search=0&plugin_id=&plugin_param=&template_id=&bot=1"},
    {"zero agent id and padded one", R"({"apiBaseUrl":"http://h","defaultAgentId":0})", "x",
     "http://h/agent/chat/create?prompt=x&agent_id=&chat_group_id=0&file_url=%5B%5D"
     "&platform=&token=&think=0&search=0&plugin_id=&plugin_param=&template_id=&bot=1"},
    {"blanks around the agent id", R"({"apiBaseUrl":"http://h","defaultAgentId":"  7f3a-b  "})", "x",
     "http://h/agent/chat/create?prompt=x&agent_id=7f3a-b&chat_group_id=0&file_url=%5B%5D"
     "&platform=&token=&think=0&search=0&plugin_id=&plugin_param=&template_id=&bot=1"},
    {"token encoded",
     R"({"apiBaseUrl":"http://h","platform":"1","token":"a b+c/d=="})", "x",
     "http://h/agent/chat/create?prompt=x&agent_id=&chat_group_id=0&file_url=%5B%5D"
     "&platform=1&token=a%20b%2Bc/d%3D%3D&think=0&search=0&plugin_id=&plugin_param=&template_id=&bot=1"},
    {"every optional key",
     R"({"apiBaseUrl":"http://h","chatGroupId":12,"fileUrl":"[\"f 1\"]","think":1,"search":"on",)"
     R"("pluginId":"p&1","pluginParam":"{\"k\":1}","templateId":"模板"})",
     "x",
     "http://h/agent/chat/create?prompt=x&agent_id=&chat_group_id=12&file_url=%5B%22f%201%22%5D"
     "&platform=&token=&think=1&search=1&plugin_id=p%261&plugin_param=%7B%22k%22%3A1%7D"
     "&template_id=%E6%A8%A1%E6%9D%BF&bot=1"},
    {"empty base URL", R"({"apiBaseUrl":"","token":"t"})", "x", ""},
    {"base URL of slashes only", R"({"apiBaseUrl":"///"})", "x", ""},
};

TEST(BuildChatUrl, ParametersInOrderAndEncoded) {
  for (const auto& c : kUrlCases) {
    SCOPED_TRACE(c.name);
    // The parse result is dereferenced without a check, so each row's config has to be well-formed
    // JSON.
    EXPECT_EQ(build_chat_url(c.prompt, ChatConfig::from_json(*json::parse(c.config))), c.expected);
  }
}

TEST(BuildChatUrl, LongPromptIsSentWhole) {
  const std::string prompt(10000, 'a');
  const auto u = build_chat_url(prompt, ChatConfig("http://h", "1", "a", "t"));
  // The next parameter has to follow straight after the last 'a', so a shortened prompt would not
  // match.
  EXPECT_NE(u.find("prompt=" + prompt + "&agent_id=a"), std::string::npos);
}

}  // namespace
}  // namespace ovra::chat
