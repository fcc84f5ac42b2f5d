/*
 * Checks how credentials are read from, listed from and written to one JSON file per channel, in
 * the current layout (a byAgent object) and the older flat one. Most tests walk a table, and each
 * row gets a fresh temporary folder, writes the starting file, makes one call and compares exact
 * text. The later tests cover files that cannot be read or parsed, several threads saving at once,
 * and a writer process killed in the middle of its work. Expected strings include key order and
 * spacing, so a change in how JSON is dumped shows up across the tables.
 */
#include "channels/credential_store.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

// POSIX leaves this declaration to the program; posix_spawn needs it to hand the current
// environment to the child.
extern char** environ;

namespace ovra::channels {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kIlink = "https://ilinkai.weixin.qq.com";

// Unsets the base URL variable so that a value in the developer's shell cannot change the WeChat
// expectations. Each store() call makes a new object on the path file() returns, which lets a test
// prepare the file directly and also open it through two stores.
struct StoreFixture {
  TempDir dir;
  test::EnvGuard env;
  StoreFixture() { env.unset("WECHAT_ILINK_BASE_URL"); }
  CredentialStore store(const StoreParams& p) {
    return CredentialStore(p, [path = dir / std::string(p.file_name)] { return path; });
  }
  std::filesystem::path file(const StoreParams& p) { return dir / std::string(p.file_name); }
};

Json records_json(const CredentialStore& s, const std::vector<CredentialRecord>& list) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(s.to_json(r));
  return out;
}

// ---- reading one agent's credential ---------------------------------------

struct ReadCase {
  const char* name;
  const StoreParams* params;
  // nullopt and an empty string would differ: the first leaves the path absent, the second would
  // create a file with nothing in it.
  std::optional<std::string> file;  // nullopt: no file
  const char* agent;
  // For the current layout defaultAgentId echoes the asked agent, trimmed; for a flat file it is
  // the default agent stored in that file, whatever was asked.
  const char* expected;  // the record as JSON
};

// The rows pin down three rules. A key's second spelling is used when the first is empty, null or
// false, so an empty "secret" yields "alt" from "Secret". A flat file answers any agent id: asking
// for "other" returns agent "Y". Damaged or oddly typed content reads as an empty record, not as
// an error. Values come back untrimmed except for WeChat, whose " t " becomes "t".
const ReadCase kReadCases[] = {
    {"no file gives the empty record with the asked agent", &FEISHU_STORE, std::nullopt, "A",
     R"({"appId": "", "appSecret": "", "defaultAgentId": "A"})"},
    {"asked agent is trimmed", &FEISHU_STORE, R"({"byAgent": {"A": {"appId": "i", "appSecret": "s"}}})", " A\u3000",
     R"({"appId": "i", "appSecret": "s", "defaultAgentId": "A"})"},
    {"legacy Feishu answers the empty agent id", &FEISHU_STORE,
     R"({"appId": "i", "appSecret": "s", "defaultAgentId": "  X  "})", "",
     R"({"appId": "i", "appSecret": "s", "defaultAgentId": "X"})"},
    {"legacy Feishu answers any agent id", &FEISHU_STORE,
     R"({"appId": "i", "app_secret": "s", "default_agent_id": " Y "})", "other",
     R"({"appId": "i", "appSecret": "s", "defaultAgentId": "Y"})"},
    {"Feishu app_id with appSecret at the top is not legacy", &FEISHU_STORE, R"({"app_id": "i", "appSecret": "s"})",
     "", R"({"appId": "", "appSecret": "", "defaultAgentId": ""})"},
    {"Feishu app_secret alone is legacy", &FEISHU_STORE, R"({"app_secret": "s"})", "A",
     R"({"appId": "", "appSecret": "s", "defaultAgentId": ""})"},
    {"WeCom legacy keyed bot_id and Secret", &WECOM_STORE, R"({"bot_id": "b", "Secret": "s"})", "",
     R"({"botId": "b", "secret": "s", "defaultAgentId": ""})"},
    {"WeCom entry keyed bot_id and Secret", &WECOM_STORE, R"({"byAgent": {"A": {"bot_id": "b", "Secret": "s"}}})",
     "A", R"({"botId": "b", "secret": "s", "defaultAgentId": "A"})"},
    {"first key wins when non-empty", &WECOM_STORE,
     R"({"byAgent": {"A": {"botId": "new", "bot_id": "old", "secret": "", "Secret": "alt"}}})", "A",
     R"({"botId": "new", "secret": "alt", "defaultAgentId": "A"})"},
    {"null and false fall back to the second key", &DINGTALK_STORE,
     R"({"byAgent": {"A": {"clientId": null, "client_id": "c", "clientSecret": false, "client_secret": "s"}}})", "A",
     R"({"clientId": "c", "clientSecret": "s", "defaultAgentId": "A"})"},
    {"DingTalk legacy with default_agent_id", &DINGTALK_STORE,
     R"({"client_id": "c", "clientSecret": "s", "default_agent_id": 7})", "",
     R"({"clientId": "c", "clientSecret": "s", "defaultAgentId": "7"})"},
    {"current format with the empty agent id", &FEISHU_STORE,
     R"({"byAgent": {"A": {"appId": "i", "appSecret": "s"}}, "activeAgentId": "A"})", "",
     R"({"appId": "", "appSecret": "", "defaultAgentId": ""})"},
    {"number id read as text", &FEISHU_STORE, R"({"byAgent": {"42": {"appId": 123, "appSecret": "s"}}})", "42",
     R"({"appId": "123", "appSecret": "s", "defaultAgentId": "42"})"},
    {"stored values are not trimmed on read", &FEISHU_STORE,
     R"({"byAgent": {"A": {"appId": " i ", "appSecret": "s "}}})", "A",
     R"({"appId": " i ", "appSecret": "s ", "defaultAgentId": "A"})"},
    {"byAgent that is not an object", &FEISHU_STORE, R"({"byAgent": ["A"]})", "A",
     R"({"appId": "", "appSecret": "", "defaultAgentId": "A"})"},
    {"entry that is not an object", &FEISHU_STORE, R"({"byAgent": {"A": "i"}})", "A",
     R"({"appId": "", "appSecret": "", "defaultAgentId": "A"})"},
    {"top level that is not an object", &FEISHU_STORE, R"(["appId"])", "A",
     R"({"appId": "", "appSecret": "", "defaultAgentId": "A"})"},
    {"invalid JSON", &FEISHU_STORE, R"({"byAgent": {)", "A",
     R"({"appId": "", "appSecret": "", "defaultAgentId": "A"})"},
    {"WeChat without entry gives the default base URL", &WECHAT_STORE, std::nullopt, "A",
     R"({"botToken": "", "defaultAgentId": "A", "baseUrl": "https://ilinkai.weixin.qq.com"})"},
    {"WeChat entry trimmed, missing baseUrl defaulted", &WECHAT_STORE, R"({"byAgent": {"A": {"botToken": " t "}}})",
     "A", R"({"botToken": "t", "defaultAgentId": "A", "baseUrl": "https://ilinkai.weixin.qq.com"})"},
    {"WeChat has no legacy layout", &WECHAT_STORE, R"({"botToken": "t", "baseUrl": "u"})", "",
     R"({"botToken": "", "defaultAgentId": "", "baseUrl": "https://ilinkai.weixin.qq.com"})"},
};

TEST(CredentialStore, ReadsOneAgent) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    StoreFixture fx;
    // The store is created before the file exists, so it has to read the file at the call and not
    // when constructed.
    auto store = fx.store(*c.params);
    if (c.file) write_file(fx.file(*c.params), *c.file);
    EXPECT_EQ(json::dump_line(store.to_json(store.get(c.agent))), c.expected);
  }
}

// ---- start-up list --------------------------------------------------------

struct ListCase {
  const char* name;
  const StoreParams* params;
  std::optional<std::string> file;
  const char* expected;
};

// Unlike get() on a Feishu file, the start-up list trims what it returns, agent names included. An
// entry counts only when its required values are non-empty after trimming: in the second row X has
// no secret and N is a number, so just B and A remain, in file order. WeChat needs a token alone,
// and the slash at the end of its base URL is kept.
const ListCase kListCases[] = {
    {"no file", &FEISHU_STORE, std::nullopt, "[]"},
    {"stored order, incomplete and non-object entries skipped, values trimmed", &FEISHU_STORE,
     R"({"byAgent": {"B": {"appId": " b ", "appSecret": "s"}, "X": {"appId": "x", "appSecret": ""},
         "N": 5, " A ": {"app_id": "a", "app_secret": "t"}}})",
     R"([{"appId": "b", "appSecret": "s", "defaultAgentId": "B"}, {"appId": "a", "appSecret": "t", "defaultAgentId": "A"}])"},
    {"complete legacy file", &FEISHU_STORE, R"({"appId": "i", "appSecret": "s", "defaultAgentId": " X "})",
     R"([{"appId": "i", "appSecret": "s", "defaultAgentId": "X"}])"},
    {"legacy file without secret", &WECOM_STORE, R"({"botId": "b"})", "[]"},
    {"WeChat skips blank tokens and defaults the base URL", &WECHAT_STORE,
     R"({"byAgent": {"A": {"botToken": "  "}, "B": {"botToken": "t", "baseUrl": " http://h/ "}, "C": {"botToken": "u"}}})",
     R"([{"botToken": "t", "defaultAgentId": "B", "baseUrl": "http://h/"}, {"botToken": "u", "defaultAgentId": "C", "baseUrl": "https://ilinkai.weixin.qq.com"}])"},
};

TEST(CredentialStore, StartupList) {
  for (const auto& c : kListCases) {
    SCOPED_TRACE(c.name);
    StoreFixture fx;
    auto store = fx.store(*c.params);
    if (c.file) write_file(fx.file(*c.params), *c.file);
    EXPECT_EQ(json::dump_line(records_json(store, store.startup_list())), c.expected);
  }
}

// ---- saving ---------------------------------------------------------------

struct SaveCase {
  const char* name;
  const StoreParams* params;
  std::optional<std::string> file;
  // These are passed to save() in this order. For WeChat the third value is the base URL, since
  // that channel has no secret.
  const char *agent, *id, *secret;
  const char* expected_file;
};

// Saving replaces an agent's entry as a whole: B loses its old spellings and its "note", while A
// beside it is left as it stood. Without an agent no entry is added; a flat file then stays byte
// for byte the same, but a current one is still rewritten in normal spacing. Naming an agent on a
// flat file drops the old credential and its extra keys. Position is kept too, so byAgent stays
// between "x" and the unknown key that follows it.
const SaveCase kSaveCases[] = {
    {"no file", &FEISHU_STORE, std::nullopt, "A", "i", "s",
     R"({"byAgent": {"A": {"appId": "i", "appSecret": "s"}}, "activeAgentId": "A"})"},
    {"values trimmed", &FEISHU_STORE, std::nullopt, " A ", "\u00a0i ", " s\t", 
     R"({"byAgent": {"A": {"appId": "i", "appSecret": "s"}}, "activeAgentId": "A"})"},
    {"no file and no agent", &WECOM_STORE, std::nullopt, "", "b", "s", R"({"byAgent": {}, "activeAgentId": ""})"},
    {"legacy file replaced by the named agent only", &FEISHU_STORE,
     R"({"appId": "old", "appSecret": "x", "defaultAgentId": "X", "extra": 1})", "B", "i", "s",
     R"({"byAgent": {"B": {"appId": "i", "appSecret": "s"}}, "activeAgentId": "B"})"},
    {"legacy file untouched without agent", &DINGTALK_STORE, R"({"client_id":"c","client_secret":"x"})", "", "i", "s",
     R"({"client_id":"c","client_secret":"x"})"},
    {"current file keeps entries and active agent without agent", &FEISHU_STORE,
     R"({"byAgent":{"A":{"appId":"i","appSecret":"s"}},"activeAgentId":"A"})", "", "j", "t",
     R"({"byAgent": {"A": {"appId": "i", "appSecret": "s"}}, "activeAgentId": "A"})"},
    {"re-saved agent keeps its place, new agent last", &WECOM_STORE,
     R"({"byAgent": {"A": {"botId": "a"}, "B": {"bot_id": "b", "Secret": "x", "note": 1}}, "activeAgentId": "A"})", "B",
     "b2", "s2",
     R"({"byAgent": {"A": {"botId": "a"}, "B": {"botId": "b2", "secret": "s2"}}, "activeAgentId": "B"})"},
    {"unknown top-level keys kept in place, non-ASCII unescaped", &FEISHU_STORE,
     R"({"x": 1, "byAgent": {}, "名": "值", "activeAgentId": "Z"})", "C", "i", "s",
     R"({"x": 1, "byAgent": {"C": {"appId": "i", "appSecret": "s"}}, "名": "值", "activeAgentId": "C"})"},
    {"entry that is not an object is replaced", &FEISHU_STORE, R"({"byAgent": {"A": 3}})", "A", "i", "s",
     R"({"byAgent": {"A": {"appId": "i", "appSecret": "s"}}, "activeAgentId": "A"})"},
    {"non-object byAgent and top level start over", &FEISHU_STORE, R"([1, 2])", "A", "i", "",
     R"({"byAgent": {"A": {"appId": "i", "appSecret": ""}}, "activeAgentId": "A"})"},
    {"empty active agent stays empty", &FEISHU_STORE, R"({"byAgent": {}, "activeAgentId": null})", "", "i", "s",
     R"({"byAgent": {}, "activeAgentId": ""})"},
    {"WeChat empty base URL stores the default", &WECHAT_STORE, std::nullopt, "A", " t ", " ",
     R"({"byAgent": {"A": {"botToken": "t", "baseUrl": "https://ilinkai.weixin.qq.com"}}, "activeAgentId": "A"})"},
    {"WeChat is never legacy", &WECHAT_STORE, R"({"botToken": "old"})", "A", "t", "http://h",
     R"({"botToken": "old", "byAgent": {"A": {"botToken": "t", "baseUrl": "http://h"}}, "activeAgentId": "A"})"},
};

TEST(CredentialStore, Saves) {
  for (const auto& c : kSaveCases) {
    SCOPED_TRACE(c.name);
    StoreFixture fx;
    auto store = fx.store(*c.params);
    if (c.file) write_file(fx.file(*c.params), *c.file);
    store.save(c.agent, c.id, c.secret);
    // Compares raw text and not parsed JSON, because parsing would hide changed key order, escaped
    // non-ASCII characters or a rewrite of a file that should be untouched.
    EXPECT_EQ(read_file(fx.file(*c.params)), c.expected_file);
  }
}

TEST(CredentialStore, SavedFileIsOwnerOnlyAndReadsBack) {
  StoreFixture fx;
  auto store = fx.store(FEISHU_STORE);
  store.save("A", "i", "s");
  store.save("B", "j", "");
  struct stat st {};
  ASSERT_EQ(::stat(fx.file(FEISHU_STORE).c_str(), &st), 0);
  // The file holds secrets, so group and others get no access, also after the second save has
  // rewritten it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.get("B").id, "j");
  // Saved with an empty secret: readable, but not connected at start-up.
  ASSERT_EQ(store.startup_list().size(), 1u);
  // A is the only agent listed: B was saved with an empty secret, which get() still returns but
  // which cannot be used to connect.
  EXPECT_EQ(store.startup_list()[0].default_agent_id, "A");
}

TEST(CredentialStore, SaveIntoMissingFolderCreatesIt) {
  StoreFixture fx;
  // Two folder levels are missing, so creating only the direct parent would not be enough.
  const auto path = fx.dir / "a" / "b" / "wecom.json";
  CredentialStore store(WECOM_STORE, [path] { return path; });
  store.save("A", "b", "s");
  EXPECT_EQ(store.get("A").secret, "s");
}

TEST(CredentialStore, WeChatDefaultBaseUrlFollowsEnvironment) {
  StoreFixture fx;
  auto store = fx.store(WECHAT_STORE);
  EXPECT_EQ(DEFAULT_BASE_URL(), kIlink);
  // The same store object sees each change, so the variable is read at every call. Its value is
  // trimmed, and one made only of blanks counts as unset.
  fx.env.set("WECHAT_ILINK_BASE_URL", " http://127.0.0.1:9 ");
  EXPECT_EQ(store.get("A").base_url, "http://127.0.0.1:9");
  fx.env.set("WECHAT_ILINK_BASE_URL", "  ");
  EXPECT_EQ(store.get("A").base_url, kIlink);
}

// ---- Feishu active credential ---------------------------------------------

struct ActiveCase {
  const char* name;
  std::optional<std::string> file;
  const char* expected;
};

// The active agent is used only if its credential is complete. In the third case A has no secret,
// so the search goes through the file in order and takes B before C. The active id is trimmed
// before it is looked up, and a flat file supplies its one credential.
const ActiveCase kActiveCases[] = {
    {"no file", std::nullopt, R"({"appId": "", "appSecret": "", "defaultAgentId": ""})"},
    {"active agent wins", R"({"byAgent": {"A": {"appId": "a", "appSecret": "s"}, "B": {"appId": "b", "appSecret": "t"}},
       "activeAgentId": " B "})",
     R"({"appId": "b", "appSecret": "t", "defaultAgentId": "B"})"},
    {"active agent incomplete: first complete", R"({"byAgent": {"A": {"appId": "a"}, "B": {"appId": "b", "appSecret": "t"},
       "C": {"appId": "c", "appSecret": "u"}}, "activeAgentId": "A"})",
     R"({"appId": "b", "appSecret": "t", "defaultAgentId": "B"})"},
    {"legacy", R"({"appId": "a", "appSecret": "s"})", R"({"appId": "a", "appSecret": "s", "defaultAgentId": ""})"},
};

TEST(CredentialStore, FeishuActiveCredential) {
  for (const auto& c : kActiveCases) {
    SCOPED_TRACE(c.name);
    StoreFixture fx;
    auto store = fx.store(FEISHU_STORE);
    if (c.file) write_file(fx.file(FEISHU_STORE), *c.file);
    EXPECT_EQ(json::dump_line(store.to_json(store.active_credential())), c.expected);
  }
}

TEST(CredentialStore, RecordActiveAgent) {
  StoreFixture fx;
  auto store = fx.store(WECOM_STORE);
  store.record_active_agent("A");
  EXPECT_EQ(read_file(fx.file(WECOM_STORE)), R"({"activeAgentId": "A"})");
  store.save("B", "b", "s");
  store.record_active_agent("C");
  // Changing the active agent keeps the key's place at the front, where the first call created it,
  // and leaves B's entry alone. Agent C needs no stored credential to become active.
  EXPECT_EQ(read_file(fx.file(WECOM_STORE)),
            R"({"activeAgentId": "C", "byAgent": {"B": {"botId": "b", "secret": "s"}}})");
  const std::string legacy = R"({"botId": "b", "secret": "s"})";
  write_file(fx.file(WECOM_STORE), legacy);
  store.record_active_agent("D");
  EXPECT_EQ(read_file(fx.file(WECOM_STORE)), legacy);
}

// ---- a file that is there but cannot be read -----------------------------

// How the file fails to read; `still_there` checks it was left alone.
struct UnreadableCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  // Tells whether the object at the path is still the one `make` put there; a save that replaced
  // it with a regular file fails this check.
  std::function<bool(const std::filesystem::path&)> still_there;
};

// Both cases have something at the path that cannot be read. Taking that for "no file" would let a
// save put a nearly empty file over stored credentials after a passing disk error. is_symlink
// looks at the link itself and not at its target, so it notices a replaced link.
const UnreadableCase kUnreadableCases[] = {
    {"a folder in the file's place",
     [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
     [](const std::filesystem::path& p) { return std::filesystem::is_directory(p); }},
    // Reading /proc/self/mem from its start fails with EIO, like a failing
    // disk; the link stands for the stored file.
    {"an I/O error",
     [](const std::filesystem::path& p) { std::filesystem::create_symlink("/proc/self/mem", p); },
     [](const std::filesystem::path& p) { return std::filesystem::is_symlink(p); }},
};

TEST(CredentialStore, UnreadableFileFailsEveryCallAndStaysUntouched) {
  for (const auto& c : kUnreadableCases) {
    // One channel with a flat layout and one without, as the two differ in how they judge an
    // existing file.
    for (const StoreParams* params : {&FEISHU_STORE, &WECHAT_STORE}) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(params->file_name));
      StoreFixture fx;
      auto store = fx.store(*params);
      const auto path = fx.file(*params);
      c.make(path);
      // The readers must fail as well: an empty record or list would look like an account that was
      // never set up.
      const std::function<void()> calls[] = {
          [&] { store.save("A", "id", "secret"); },
          [&] { store.record_active_agent("A"); },
          [&] { (void)store.get("A"); },
          [&] { (void)store.startup_list(); },
      };
      for (const auto& call : calls) {
        // A try block instead of EXPECT_THROW, because the message is checked too: it has to name
        // the path. ADD_FAILURE records the failure without leaving the loop, so the remaining
        // calls still run.
        try {
          call();
          ADD_FAILURE() << "the call succeeded";
        } catch (const std::system_error& e) {
          EXPECT_NE(std::string(e.what()).find(path.string() + " cannot be read"), std::string::npos) << e.what();
        }
      }
      EXPECT_TRUE(c.still_there(path));
    }
  }
}

// Collects the siblings whose name is the file's own name followed by ".damaged-". Directory order
// is unspecified, so comparing two results is dependable only while there is at most one copy.
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".damaged-")) out.push_back(e.path());
  return out;
}

TEST(CredentialStore, DamagedFileIsKeptBesideTheSaveThatReplacesIt) {
  struct Case { const char* name; const StoreParams* params; std::string content; };
  // Each content fails in its own way: the JSON ends early, a 0xff byte occurs that UTF-8 does not
  // allow, or the JSON is valid but is an array. All contain "old-secret", so that the log can be
  // searched for it afterwards.
  const Case cases[] = {
      {"cut short", &WECOM_STORE, R"({"byAgent": {"A": {"botId": "a", "secret": "old-secret"}}, "byAg)"},
      {"not UTF-8", &DINGTALK_STORE, "{\"byAgent\": {\"A\": {\"clientSecret\": \"old-secret\xff\"}}}"},
      {"top level not an object", &WECHAT_STORE, R"([{"botToken": "old-secret"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture fx;
    auto store = fx.store(*c.params);
    const auto path = fx.file(*c.params);
    write_file(path, c.content);
    ::chmod(path.c_str(), 0644);
    // Capturing starts before the save, since that call writes the warning. The file was just made
    // readable by everyone, so the copy's 0600 further down cannot simply be inherited from it.
    test::LogCapture cap;
    store.save("B", "b", "new-secret");

    const Json saved = Json::parse(read_file(path));
    // Nothing is salvaged from the damaged text: the new file holds B alone, and agent A survives
    // only in the copy.
    EXPECT_EQ(saved[BY_AGENT_KEY].size(), 1u);
    EXPECT_TRUE(saved[BY_AGENT_KEY].contains("B"));
    const auto copies = damaged_copies(path);
    // Must be an ASSERT, as the lines below index the first copy.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto lines = cap.lines();
    // One line has to carry both the file's path and the copy's name, so that whoever reads the
    // log can find the old content.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(" WARNING [Nuvrel] credential file " + path.string()) != std::string::npos &&
             l.find(copies[0].filename().string()) != std::string::npos;
    }));
    // A parser's error text may quote its input, so no captured line may contain the stored
    // secret.
    for (const auto& line : cap.lines()) EXPECT_EQ(line.find("old-secret"), std::string::npos) << line;

    // The file is valid now: later saves move nothing.
    store.save("C", "c", "s");
    store.record_active_agent("B");
    // The same single copy is still there; moving the file aside again on each save would pile up
    // copies and lose B.
    EXPECT_EQ(damaged_copies(path), copies);
    EXPECT_EQ(store.startup_list().size(), 2u);
  }
}

TEST(CredentialStore, EmptyFileIsReplacedWithoutACopy) {
  StoreFixture fx;
  auto store = fx.store(FEISHU_STORE);
  // Blank text is not valid JSON either, but it holds nothing worth keeping, so no copy is made.
  write_file(fx.file(FEISHU_STORE), " \n");
  store.save("A", "i", "s");
  EXPECT_TRUE(damaged_copies(fx.file(FEISHU_STORE)).empty());
  EXPECT_EQ(store.get("A").id, "i");
}

// ---- concurrency and crashes ---------------------------------------------

TEST(CredentialStore, ConcurrentSavesLoseNoEntry) {
  StoreFixture fx;
  // Two store objects on one file share the file's lock.
  auto a = fx.store(DINGTALK_STORE);
  // A lock held inside each store object would not protect this pair: both would read the same old
  // file, and the later write would drop the other's entry.
  auto b = fx.store(DINGTALK_STORE);
  constexpr int kThreads = 6, kSaves = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        const auto agent = "agent-" + std::to_string(t) + "-" + std::to_string(i);
        ((t % 2) ? a : b).save(agent, "c" + agent, "s");
        // Every fifth round also rewrites the file for the active agent only, which could just as
        // well overwrite an entry saved a moment earlier.
        if (i % 5 == 0) a.record_active_agent(agent);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Six threads with 25 saves each use distinct agent names, so 150 complete entries must remain;
  // a lost update shows as a smaller count.
  EXPECT_EQ(a.startup_list().size(), static_cast<std::size_t>(kThreads * kSaves));
}

TEST(CredentialStore, KilledWriterLeavesValidFile) {
  TempDir dir;
  const auto path = dir / "feishu_credentials.json";
  // The rounds share one file, so the second and third writers start from what a killed one left
  // behind.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string path_arg = path.string();
    // posix_spawn expects a null-terminated list of mutable pointers, hence the casts. `path_arg`
    // has to stay alive as long as the list points into it.
    char* argv[] = {const_cast<char*>(OVRA_SAVE_LOOP_EXE), const_cast<char*>(path_arg.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, OVRA_SAVE_LOOP_EXE, nullptr, nullptr, argv, environ), 0);
    // Let the writer get going, then kill it wherever it is.
    const std::size_t before = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
    // Waits until the file has grown by more than 20000 bytes over its size at the start of the
    // round, which proves that this round's writer is saving. The error_code overload keeps a file
    // that does not exist yet from throwing; the poll just tries again.
    ASSERT_TRUE(test::poll_until([&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      return !ec && size > before + 20000;
    }));
    // Sleeps 0, 3 and 6 milliseconds in turn, so that the kill lands at different points of the
    // writer's cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    ::kill(pid, SIGKILL);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // Read only after waitpid has returned: the writer is gone by then, and the text is what the
    // kill really left.
    const std::string text = read_file(path);
    auto parsed = json::parse(text);
    // A file cut off in mid-write would fail to parse here. The message shows the size with the
    // first and last 200 characters, enough to see where the text breaks off.
    ASSERT_TRUE(parsed.has_value()) << text.size() << ": " << text.substr(0, 200) << " ... "
                                    << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    const Json& map = (*parsed)[BY_AGENT_KEY];
    ASSERT_TRUE(map.is_object());
    EXPECT_GT(map.size(), 0u);
  }
}

}  // namespace
}  // namespace ovra::channels
