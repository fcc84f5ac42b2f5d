/*
 * Checks how ChatConfig reads its settings and writes them back. A table of JSON records goes
 * through from_json and to_json, with the output compared as text and then read in again. Further
 * tests cover the defaults of a record without optional keys and the agreement of the constructor,
 * from_values and make_chat_config. Equality distinguishes an absent optional key from one that
 * holds its default.
 */
#include "chat/chat_config.hpp"

#include <gtest/gtest.h>

namespace ovra::chat {
namespace {

struct ReadCase {
  const char* name;
  const char* input;     // a JSON record
  const char* expected;  // to_json() of what was read
};

const ReadCase kReadCases[] = {
    {"empty record", R"({})", R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":""})"},
    {"not an object", R"([1,2])", R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":""})"},
    {"four usual keys", R"({"apiBaseUrl":"https://h/api","platform":"1","defaultAgentId":"ag-1","token":"t"})",
     R"({"apiBaseUrl":"https://h/api","platform":"1","defaultAgentId":"ag-1","token":"t"})"},
    {"nulls count as empty", R"({"apiBaseUrl":null,"platform":null,"defaultAgentId":null,"token":null})",
     R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":""})"},
    {"agent id trimmed", R"({"defaultAgentId":" \u3000ag-1\u00a0 "})",
     R"({"apiBaseUrl":"","platform":"","defaultAgentId":"ag-1","token":""})"},
    {"agent id number", R"({"defaultAgentId":42})", R"({"apiBaseUrl":"","platform":"","defaultAgentId":"42","token":""})"},
    {"agent id zero", R"({"defaultAgentId":0})", R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":""})"},
    {"platform number", R"({"platform":1})", R"({"apiBaseUrl":"","platform":"1","defaultAgentId":"","token":""})"},
    {"optional keys kept",
     R"({"chatGroupId":7,"fileUrl":"[\"a\"]","think":true,"search":false,"pluginId":"p","pluginParam":"q","templateId":"t"})",
     R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":"","chatGroupId":7,"fileUrl":"[\"a\"]","think":true,"search":false,"pluginId":"p","pluginParam":"q","templateId":"t"})"},
    {"flags by truthiness", R"({"think":"yes","search":0})",
     R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":"","think":true,"search":false})"},
    {"flag from a non-zero number and an empty text", R"({"think":2,"search":""})",
     R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":"","think":true,"search":false})"},
    {"null optional texts", R"({"fileUrl":null,"pluginId":null})",
     R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":"","fileUrl":"[]","pluginId":""})"},
    {"file list as an array", R"({"fileUrl":["a.png"]})",
     R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":"","fileUrl":"[\"a.png\"]"})"},
    {"group id from text", R"({"chatGroupId":" 12 "})",
     R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":"","chatGroupId":12})"},
    {"group id not a number", R"({"chatGroupId":"x"})",
     R"({"apiBaseUrl":"","platform":"","defaultAgentId":"","token":"","chatGroupId":0})"},
};

// The round trip holds because to_json also writes an optional key whose value equals its default.
// A null fileUrl, for example, is stored as "[]" and written out; if it were dropped, the second
// record would have no fileUrl and compare unequal.
TEST(ChatConfig, ReadsEachKeyByItsRule) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    // The parse result is dereferenced directly, so an input added to the table must be valid
    // JSON.
    const auto cfg = ChatConfig::from_json(*json::parse(c.input));
    EXPECT_EQ(json::dump_compact(cfg.to_json()), c.expected);
    // What to_json gives reads back as the same record.
    EXPECT_EQ(ChatConfig::from_json(cfg.to_json()), cfg);
  }
}

TEST(ChatConfig, DefaultsOfTheOptionalKeys) {
  // This constructor sets none of the seven optional members, so the values below come from the
  // fallbacks in the accessors.
  const ChatConfig cfg("https://h", "1", "a", "t");
  EXPECT_EQ(cfg.chatGroupId(), 0);
  EXPECT_EQ(cfg.fileUrl(), "[]");
  EXPECT_FALSE(cfg.think());
  EXPECT_FALSE(cfg.search());
  EXPECT_EQ(cfg.pluginId(), "");
  EXPECT_EQ(cfg.pluginParam(), "");
  EXPECT_EQ(cfg.templateId(), "");
}

TEST(ChatConfig, BuildersAgree) {
  // The agent id is the text " 42 " with its blanks, not a number, so the comparison shows that
  // both ways of building trim it.
  const Json base = "https://h/api", platform = "1", agent = " 42 ", token = "tok";
  const auto from_values = ChatConfig::from_values(&base, &platform, &agent, &token);
  const ChatConfig direct("https://h/api", "1", " 42 ", "tok");
  EXPECT_EQ(from_values, direct);
  EXPECT_EQ(direct.defaultAgentId(), "42");
  // Goes through the JSON overload, which returns a shared pointer; the records themselves are
  // compared, not the pointers.
  EXPECT_EQ(*make_chat_config(direct.to_json()), direct);
  // Absent page values read as "".
  EXPECT_EQ(ChatConfig::from_values(nullptr, nullptr, nullptr, nullptr), ChatConfig("", "", "", ""));
  // A record with an optional key differs from one without it.
  Json with_think = direct.to_json();
  // think() gives false for both records. They still differ, because the default comparison sees
  // an optional holding false on one side and an empty one on the other.
  with_think["think"] = false;
  EXPECT_NE(ChatConfig::from_json(with_think), direct);
}

}  // namespace
}  // namespace ovra::chat
