/*
 * Tests the start-up helpers by calling them inside the test process instead of launching the
 * program. Most are steered through environment variables, set with an EnvGuard, and files in a
 * TempDir: FEISHU_CLIENT_DATA_DIR decides where the lock, the login record and leftover
 * temporaries are looked for. Tables of cases pair an input with the expected value, and a
 * captured log shows whether a message was written. The last tests check the page address and the
 * HTML shown when the front end cannot be reached.
 */
#include "app/startup.hpp"
#include "app/error_page.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <system_error>
#include <thread>

#include "common/paths.hpp"
#include "tests/support/support.hpp"

namespace ovra::app {
namespace {

class EnvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // load_web_env leaves a variable that already exists alone, and what it sets stays in this
    // process. A name left over from the shell or an earlier test would therefore hide the result,
    // so each one is removed first.
    for (const char* v : {"K1", "K2", "K3", "K4", "K5", "K6", "K7", "K8", "K9", "API_BASE_URL", "PLATFORM",
                          "DEFAULT_AGENT_ID", "NEXT_PUBLIC_API_BASE_URL", "NEXT_PUBLIC_PLATFORM",
                          "NEXT_PUBLIC_AGENT_ITEM_ID", "EXISTING"})
      env_.unset(v);
  }
  std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  test::EnvGuard env_;
  test::TempDir dir_;
};

TEST_F(EnvFileTest, LineRules) {
  env_.set("EXISTING", "");
  // What the lines show: the first K1 wins because the second finds it set; K3's quotes do not
  // match, so both stay; K6's lone quote gives an empty value; K5 keeps its text after the hash;
  // K8 splits at the first equals sign; K7 loses its ideographic spaces, U+3000.
  test::write_file(dir_ / ".env.local",
                   "# comment\n"
                   "K1=1\n"
                   "K1=2\n"
                   "K2='single'\n"
                   "K3=\"double' \n"
                   "=no key\n"
                   "no equals sign\n"
                   "  K4 =  spaced value  \n"
                   "K5=value # note\n"
                   "K6=\"\n"
                   "EXISTING=from file\n"
                   "K7=\u3000中文\u3000\n"
                   "K8=a=b\n"
                   "#K9=commented\n"
                   "NEXT_PUBLIC_API_BASE_URL=https://x/api\n"
                   "NEXT_PUBLIC_PLATFORM=\n");
  load_web_env(dir_ / ".env.local");
  struct Case { const char* key; std::optional<std::string> value; };
  const Case cases[] = {
      {"K1", "1"},           {"K2", "single"},        {"K3", "\"double'"}, {"K4", "spaced value"},
      {"K5", "value # note"}, {"K6", ""},              {"EXISTING", ""},    {"K7", "中文"},
      {"K8", "a=b"},          {"K9", std::nullopt},    {"API_BASE_URL", "https://x/api"},
      {"PLATFORM", std::nullopt},  // source present but empty
      {"DEFAULT_AGENT_ID", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.key), c.value) << c.key;
}

TEST_F(EnvFileTest, MappingsNeedTheFileAndNeverOverwrite) {
  // The source variable is set in the real environment, yet nothing is copied to API_BASE_URL: a
  // missing file skips the mappings as well.
  env_.set("NEXT_PUBLIC_API_BASE_URL", "https://real-env");
  load_web_env(dir_ / "missing.env");
  EXPECT_EQ(get("API_BASE_URL"), std::nullopt);

  env_.set("PLATFORM", "");
  env_.set("NEXT_PUBLIC_PLATFORM", "7");
  env_.set("NEXT_PUBLIC_AGENT_ITEM_ID", "42");
  // The file holds none of the mapped names. It only has to exist for the mappings to run on the
  // real environment.
  test::write_file(dir_ / ".env.local", "K1=x\n");
  load_web_env(dir_ / ".env.local");
  EXPECT_EQ(get("API_BASE_URL"), "https://real-env");
  EXPECT_EQ(get("PLATFORM"), "");  // exists, even empty: kept
  EXPECT_EQ(get("DEFAULT_AGENT_ID"), "42");
}

TEST_F(EnvFileTest, InvalidUtf8StopsReadingAndSkipsMappings) {
  env_.set("NEXT_PUBLIC_PLATFORM", "7");
  // K1 was applied before the bad bytes were met and is not taken back; the K2 line and what
  // follows it are dropped.
  test::write_file(dir_ / ".env.local", "K1=before\nK2=\xff\xfe\nK3=after\n");
  load_web_env(dir_ / ".env.local");
  EXPECT_EQ(get("K1"), "before");
  EXPECT_EQ(get("K2"), std::nullopt);
  EXPECT_EQ(get("K3"), std::nullopt);
  EXPECT_EQ(get("PLATFORM"), std::nullopt);
}

TEST(DataDir, Rules) {
  test::TempDir home;
  test::EnvGuard env;
  env.set("HOME", home.path().string());
  env.set("FEISHU_CLIENT_DATA_DIR", " \t ");
  // Test binaries do not sit beside CMakeCache.txt: they count as installed.
  ASSERT_FALSE(paths::is_development_run());
  EXPECT_EQ(paths::get_data_dir(), home.path() / ".local" / "share" / "nuvrel" / "ovra-client");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".local" / "share" / "nuvrel" / "ovra-client"));

  const auto nested = home.path() / "a" / "b" / "c";
  // The value is trimmed and the missing folders are created by asking for the path, but the user
  // data file itself is not.
  env.set("FEISHU_CLIENT_DATA_DIR", "  " + nested.string() + "  ");
  EXPECT_EQ(paths::get_user_data_path(), nested / "user_data.json");
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_FALSE(std::filesystem::exists(nested / "user_data.json"));
  EXPECT_EQ(paths::get_wechat_credentials_path().filename(), "wechat_credentials.json");
}

TEST(SingleInstanceLock, HeldElsewhereOrUnopenable) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("FEISHU_CLIENT_DATA_DIR", (dir / "data").string());
  // The lock outlives the call although only an outcome is returned, which is why the second call
  // in the same process is refused.
  EXPECT_EQ(take_single_instance_lock(), LockOutcome::held);
  // A second open file description conflicts like another process would.
  EXPECT_EQ(take_single_instance_lock(), LockOutcome::held_elsewhere);

  // A lock file that cannot be opened is an error, not a second instance.
  env.set("FEISHU_CLIENT_DATA_DIR", (dir / "other").string());
  std::filesystem::create_directories(dir / "other" / ".webview_single_instance.lock");
  EXPECT_THROW(take_single_instance_lock(), std::system_error);
}

class UserDataTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("FEISHU_CLIENT_DATA_DIR", dir_.path().string()); }
  std::filesystem::path file() const { return dir_ / "user_data.json"; }
  test::TempDir dir_;
  test::EnvGuard env_;
};

// Valid JSON that is not an object reads as an empty record without a warning, just like a missing
// file; text that cannot be parsed or is not UTF-8 gives the same empty record and a warning.
TEST_F(UserDataTest, ReadRules) {
  struct Case { const char* name; std::optional<std::string> content; Json expected; bool warns; };
  const Case cases[] = {
      {"missing", std::nullopt, Json::object(), false},
      {"array", "[1,2]", Json::object(), false},
      {"number", "42", Json::object(), false},
      {"null", "null", Json::object(), false},
      {"invalid JSON", "{\"userId\": ", Json::object(), true},
      {"not UTF-8", "{\"userId\": \"\xff\"}", Json::object(), true},
      {"extra members kept", R"({"token":"t","userId":"u","extra":[1]})",
       Json::parse(R"({"token":"t","userId":"u","extra":[1]})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    if (c.content) test::write_file(file(), *c.content);
    test::LogCapture cap;
    EXPECT_EQ(read_user_data(), c.expected);
    EXPECT_EQ(cap.contains("[Nuvrel] load_user_data 读取失败 path="), c.warns);
  }
}

TEST_F(UserDataTest, SaveWritesOneLineOwnerOnly) {
  test::write_file(file(), R"({"userId":"old","token":"old","extra":1})");
  const Json id = 42;
  const Json token = nullptr;
  // The record is rewritten whole, so the extra member goes. Values become text: 42 is stored as
  // "42", null as "", and 0 further down as "0" rather than as empty.
  save_user_data(&id, &token);
  EXPECT_EQ(test::read_file(file()), R"({"userId": "42", "token": ""})");
  const Json zero = 0;
  const Json spaced = " 令牌 ";
  save_user_data(&zero, &spaced);
  EXPECT_EQ(test::read_file(file()), R"({"userId": "0", "token": " 令牌 "})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserDataTest, ConcurrentSavesNeverMixOrTear) {
  std::vector<std::thread> threads;
  std::atomic<bool> bad_read{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &bad_read] {
      for (int i = 0; i < 50; ++i) {
        const Json id = "user" + std::to_string(t);
        // Each thread writes its own pair: thread 2 saves user2 with 200 times 'c'. A record that
        // mixed two threads' saves would show a letter that does not fit the user.
        const Json token = std::string(200, static_cast<char>('a' + t));
        save_user_data(&id, &token);
        const Json back = read_user_data();
        // read_user_data turns broken JSON into an empty object, so a missing userId means that a
        // half-written file was seen.
        if (!back.contains("userId")) bad_read = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad_read);
  const Json final_record = read_user_data();
  const std::string uid = final_record.at("userId");
  // Reverses the pairing: "user2" ends in '2', and 'a' + 2 is 'c'.
  const char letter = static_cast<char>('a' + (uid.back() - '0'));
  EXPECT_EQ(final_record.at("token"), std::string(200, letter));
  // Only user_data.json may remain: no save leaves a temporary behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(UserDataTest, SaveLeavesAFileItCannotReadUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::function<bool(const std::filesystem::path&)> still_there;
  };
  const Case cases[] = {
      {"a folder in the file's place", [](const auto& p) { std::filesystem::create_directory(p); },
       [](const auto& p) { return std::filesystem::is_directory(p); }},
      // Reading /proc/self/mem from its start fails with EIO.
      {"an I/O error", [](const auto& p) { std::filesystem::create_symlink("/proc/self/mem", p); },
       [](const auto& p) { return std::filesystem::is_symlink(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a folder or a symbolic link; remove_all deletes a link
    // itself and does not follow it.
    std::filesystem::remove_all(file());
    c.make(file());
    const Json id = "u";
    const Json token = "t";
    try {
      save_user_data(&id, &token);
      ADD_FAILURE() << "the save succeeded";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("user_data.json cannot be read"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(c.still_there(file()));
  }
}

// No conversion happens here, unlike in a save: the number 17 gives no token instead of "17".
TEST(LoginToken, OnlyTextCounts) {
  struct Case { const char* record; const char* token; };
  const Case cases[] = {
      {R"({"token": "abc"})", "abc"}, {R"({"token": ""})", ""},    {R"({})", ""},
      {R"({"token": null})", ""},     {R"({"token": false})", ""}, {R"({"token": true})", ""},
      {R"({"token": 0})", ""},        {R"({"token": 17})", ""},    {R"({"token": {"a": 1}})", ""},
      {R"({"token": ["x"]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(login_token_of(Json::parse(c.record)), c.token) << c.record;
}

TEST_F(UserDataTest, LeftoverTemporariesOfOurFilesAreRemovedAtStartUp) {
  const std::vector<std::string> ours = {".user_data.json.123.tmp", ".wecom_credentials.json.4294967295.tmp",
                                         ".feishu_credentials.json.0.tmp", ".dingtalk_credentials.json.77.tmp",
                                         ".wechat_credentials.json.9.tmp"};
  // Near misses of the pattern dot, file name, number, .tmp, among them: no number, a letter in
  // it, no leading dot, a foreign name, an ending after .tmp. A ten-digit number is removed above,
  // the eleven-digit one here is kept.
  const std::vector<std::string> others = {
      "user_data.json",           ".user_data.json.tmp",        ".user_data.json.12a.tmp",
      "user_data.json.123.tmp",   ".other.json.123.tmp",        ".user_data.json.123.tmp.bak",
      ".webview_single_instance.lock", "notes.txt",             ".wecom_credentials.json.12345678901.tmp"};
  for (const auto& n : ours) test::write_file(dir_ / n, "secret");
  for (const auto& n : others) test::write_file(dir_ / n, "keep");
  // Matches the pattern by name but is a folder, so it stays and the count in the log is 5, not 6.
  std::filesystem::create_directory(dir_ / ".wechat_credentials.json.5.tmp");  // not a file of ours
  test::LogCapture cap;
  remove_leftover_temporaries();
  for (const auto& n : ours) EXPECT_FALSE(std::filesystem::exists(dir_ / n)) << n;
  for (const auto& n : others) EXPECT_TRUE(std::filesystem::exists(dir_ / n)) << n;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / ".wechat_credentials.json.5.tmp"));
  EXPECT_TRUE(cap.contains("[Nuvrel] 已删除 5 个中断保存留下的临时文件"));
}

// The token goes in as it is, without percent-encoding. Once WEBVIEW_URL holds more than blanks,
// it is used trimmed and the token is not added.
TEST(PageAddress, Rules) {
  test::EnvGuard env;
  env.unset("WEBVIEW_URL");
  EXPECT_EQ(page_address(""), "https://vael.nuvrel.com?token=");
  EXPECT_EQ(page_address("a b"), "https://vael.nuvrel.com?token=a b");
  env.set("WEBVIEW_URL", "\u3000 http://127.0.0.1:9/x  ");
  EXPECT_EQ(page_address("tok"), "http://127.0.0.1:9/x");
  env.set("WEBVIEW_URL", "   ");
  EXPECT_EQ(page_address("t"), "https://vael.nuvrel.com?token=t");
}

}  // namespace
}  // namespace ovra::app

namespace ovra::app {
namespace {

TEST(UnreachablePage, ShowsTheAddressWithoutTokenAndEscapesOutsideText) {
  const std::string html =
      unreachable_page_html("http://h:1/?token=s3cret&x=<b>", "Could not connect: <script>alert(1)</script>");
  EXPECT_EQ(html.find("s3cret"), std::string::npos);
  // The token value ends at the ampersand, so x survives; its angle brackets and the ampersand
  // come out escaped.
  EXPECT_NE(html.find("http://h:1/?token=&amp;x=&lt;b&gt;"), std::string::npos);
  // Searches for more than the bare tag, since the page may carry a script of its own for
  // location.reload().
  EXPECT_EQ(html.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(html.find("Could not connect: &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("location.reload()"), std::string::npos);
  EXPECT_NE(html.find("WEBVIEW_URL"), std::string::npos);
  EXPECT_NE(html.find("scripts/run.sh --demo"), std::string::npos);
}

}  // namespace
}  // namespace ovra::app
