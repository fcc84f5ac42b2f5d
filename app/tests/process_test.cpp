#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/tests/app_process.hpp"

namespace ovra::test {

// Each test gets its own bin, home and data paths, so no log, lock or login record carries over.
// data_dir_ is only named here, not created: tests that need files in it make the folder first.
void AppProcessTest::SetUp() {
  const auto built = build_dir() / "ovra-client";
  ASSERT_TRUE(std::filesystem::exists(built)) << "ovra-client not built at " << built << " (set OVRA_BUILD_DIR)";
  std::filesystem::create_directories(root_ / "bin");
  binary_ = root_ / "bin" / "ovra-client";
  std::filesystem::copy_file(built, binary_);
  data_dir_ = root_ / "data";
  std::filesystem::create_directories(root_ / "home");
  log_file_ = root_ / "home" / ".nuvrel" / "client.log";
  env_ = base_env();
  env_["HOME"] = (root_ / "home").string();
  env_["FEISHU_CLIENT_DATA_DIR"] = data_dir_.string();
}

std::unique_ptr<Process> AppProcessTest::start(const std::vector<std::string>& args, const std::string& output) {
  return std::make_unique<Process>(binary_, env_, root_ / output, args);
}

// A log that does not exist yet gives an empty list, because the first getline on the unopened
// stream fails. That lets a wait begin before the program has made the file.
std::vector<std::string> AppProcessTest::log_lines() const {
  std::vector<std::string> out;
  std::ifstream in(log_file_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool AppProcessTest::log_has(const std::string& needle) const {
  for (const auto& l : log_lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// Reads the whole log again on each poll, so a match from an earlier run counts too; a test that
// starts the program twice must clear the log in between.
bool AppProcessTest::wait_for_log(const std::string& needle, std::chrono::milliseconds limit) const {
  return poll_until([&] { return log_has(needle); }, limit);
}

// Must run before start(), because it passes the display to the child through env_. Returns false
// when no X server can be had, and callers then skip.
bool AppProcessTest::ensure_display() {
  if (env_.count("DISPLAY") && !env_["DISPLAY"].empty()) return true;
  for (const char* xvfb : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    if (!std::filesystem::exists(xvfb)) continue;
    const auto fd_file = root_ / "xvfb-display.txt";
    // -displayfd 1 makes Xvfb pick a free display and write its number to standard output, which
    // Process captures in fd_file. The xvfb_ member keeps the server for the rest of the test.
    xvfb_ = std::make_unique<Process>(
        xvfb, base_env(), fd_file,
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x900x24", "-nolisten", "tcp"});
    std::string number;
    poll_until(
        [&] {
          std::istringstream in(read_file(fd_file));
          for (std::string line; std::getline(in, line);) {
            // Other output can share the file, so only a line made up entirely of digits is taken;
            // 99 becomes DISPLAY=:99.
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
              number = line;
              return true;
            }
          }
          // An Xvfb that has exited will write no number, so the poll stops early; number stays
          // empty and the check below returns false.
          return !xvfb_->running();
        },
        std::chrono::seconds(20));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    env_["DISPLAY"] = ":" + number;
    return true;
  }
  return false;
}

namespace {

TEST_F(AppProcessTest, SecondInstanceLeavesQuietlyWithOnlyItsLogLine) {
  std::filesystem::create_directories(data_dir_);
  const auto lock_path = data_dir_ / ".webview_single_instance.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so the child's own open of this path conflicts
  // with it. fd stays open until the child has exited, or the child could become the first
  // instance.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // we play the first instance

  auto p = start();
  EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 0);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO [Nuvrel] 日志文件: " + log_file_.string()), std::string::npos) << lines[0];
  EXPECT_EQ(test::read_file(root_ / "output.txt"), "");
  ::close(fd);
}

TEST_F(AppProcessTest, OversizedLogIsEmptiedOnlyByTheInstanceThatHoldsTheLock) {
  std::filesystem::create_directories(log_file_.parent_path());
  std::filesystem::create_directories(data_dir_);
  // 2 × 1,048,576 + 1: one byte more than 2 MiB.
  const std::string old_log(2'097'153, 'x');

  // A second start must leave the log of the running instance alone.
  test::write_file(log_file_, old_log);
  const auto lock_path = data_dir_ / ".webview_single_instance.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // we play the first instance
  auto second = start();
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(30)), 0);
  const std::string after_second = test::read_file(log_file_);
  // rfind with position 0 tests for a prefix, so a line that the second start appends is allowed.
  EXPECT_EQ(after_second.rfind(old_log, 0), 0u) << "the running instance's log was emptied";
  EXPECT_NE(after_second.find("[Nuvrel] 日志文件: "), std::string::npos);
  ::close(fd);

  // The instance that takes the lock empties it; the fresh log opens with
  // the log file line.
  test::write_file(log_file_, old_log);
  auto first = start();
  ASSERT_TRUE(wait_for_log("URL: ")) << test::read_file(root_ / "output.txt");
  first->kill();
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(" INFO [Nuvrel] 日志文件: " + log_file_.string()), std::string::npos) << lines[0];
  EXPECT_EQ(test::read_file(log_file_).find("xxxx"), std::string::npos);
}

TEST_F(AppProcessTest, LockFileThatCannotBeOpenedEndsStartUpWithStatusOne) {
  // A folder in the lock file's place (running as root, permissions alone
  // would not stop the open).
  std::filesystem::create_directories(data_dir_ / ".webview_single_instance.lock");
  auto p = start();
  EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 1);
  const std::string output = test::read_file(root_ / "output.txt");
  EXPECT_EQ(output.rfind("ovra-client: cannot start: cannot open the single-instance lock file ", 0), 0u) << output;
  EXPECT_TRUE(log_has("CRITICAL [Nuvrel] 启动失败: cannot open the single-instance lock file "));
}

TEST_F(AppProcessTest, NoStoredTokenShowsEmptyMarkerAndBareTokenParameter) {
  auto p = start();
  ASSERT_TRUE(wait_for_log("URL: ")) << test::read_file(root_ / "output.txt");
  p->kill();
  EXPECT_TRUE(log_has("[Nuvrel] user_data path=" + (data_dir_ / "user_data.json").string() + " has_token=False"));
  EXPECT_TRUE(log_has("INFO [Nuvrel] token=(空)"));
  EXPECT_TRUE(log_has("INFO URL: https://vael.nuvrel.com?token="));
  for (const auto& l : log_lines())
    if (l.find("URL: ") != std::string::npos) {
      // log_has matches anywhere in a line, so a token after "?token=" would still pass above; the
      // ending has to be checked separately.
      EXPECT_TRUE(l.ends_with("?token=")) << l;
    }
}

TEST_F(AppProcessTest, WebviewUrlFromEnvFileIsTrimmedAndTokenNeverLogged) {
  std::filesystem::create_directories(data_dir_);
  test::write_file(data_dir_ / "user_data.json", R"({"userId": "u", "token": "secret-login-token"})");
  // The blanks sit inside the quotes, so removing the quotes alone would leave them; the expected
  // address shows them gone and the token value abc cut.
  test::write_file(root_ / ".env.local", "WEBVIEW_URL=\"  http://127.0.0.1:9/page?token=abc  \"\n");
  auto p = start();
  ASSERT_TRUE(wait_for_log("URL: ")) << test::read_file(root_ / "output.txt");
  p->kill();
  EXPECT_TRUE(log_has("has_token=True"));
  EXPECT_TRUE(log_has("INFO URL: http://127.0.0.1:9/page?token="));
  for (const auto& l : log_lines()) {
    EXPECT_EQ(l.find("secret-login-token"), std::string::npos) << l;
    EXPECT_EQ(l.find("abc"), std::string::npos) << l;
    if (l.find("URL: ") != std::string::npos) {
      EXPECT_TRUE(l.ends_with("URL: http://127.0.0.1:9/page?token=")) << l;
    }
  }
}

TEST_F(AppProcessTest, FoldersThatCannotBeMadeEndStartUpWithStatusOne) {
  struct Case { const char* name; const char* var; const char* what; };
  const Case cases[] = {
      {"log folder", "HOME", "/home-is-a-file"},
      {"data directory", "FEISHU_CLIENT_DATA_DIR", "/data-is-a-file/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the first path component, where the blocking file goes: in "/data-is-a-file/sub" the
    // next slash is at 15, so 14 characters are copied. "/home-is-a-file" has no further slash,
    // and the huge count made from npos simply takes the rest.
    const auto blocker = root_ / (std::string(c.what).substr(1, std::string(c.what).find('/', 1) - 1));
    test::write_file(blocker, "a file where a folder must go");
    auto saved = env_;
    env_[c.var] = root_.path().string() + c.what;
    auto p = start();
    EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 1);  // not a signal
    const std::string output = test::read_file(root_ / "output.txt");
    EXPECT_EQ(output.rfind("ovra-client: cannot start: ", 0), 0u) << output;
    env_ = saved;
  }
}

TEST_F(AppProcessTest, StoredTokenThatIsNotTextCountsAsNone) {
  std::filesystem::create_directories(data_dir_);
  for (const char* token : {"false", "0", R"({"a": "b"})"}) {
    SCOPED_TRACE(token);
    // Without this, the wait below would match the "URL: " line of the previous round.
    std::filesystem::remove(log_file_);
    test::write_file(data_dir_ / "user_data.json", std::string(R"({"userId": "u", "token": )") + token + "}");
    // A save killed mid-write left this behind; start-up clears it.
    test::write_file(data_dir_ / ".user_data.json.123.tmp", "half a secret");
    auto p = start();
    ASSERT_TRUE(wait_for_log("URL: ")) << test::read_file(root_ / "output.txt");
    p->kill();
    EXPECT_TRUE(log_has("has_token=False"));
    EXPECT_TRUE(log_has("INFO [Nuvrel] token=(空)"));
    EXPECT_TRUE(log_has("INFO URL: https://vael.nuvrel.com?token="));
    for (const auto& l : log_lines())
      if (l.find("URL: ") != std::string::npos) {
        EXPECT_TRUE(l.ends_with("?token=")) << l;
      }
    EXPECT_FALSE(std::filesystem::exists(data_dir_ / ".user_data.json.123.tmp"));
  }
}


// Fleet TLS settings are checked before anything talks to etcd: half a
// client certificate ends start-up; a key others may read is named in a
// warning and used all the same.
TEST_F(AppProcessTest, FleetClientCertificateSettingsAreCheckedAtStartUp) {
  const auto cert = root_ / "client.pem";
  const auto key = root_ / "client.key";
  write_file(cert, "-----BEGIN CERTIFICATE-----\n");
  write_file(key, "-----BEGIN PRIVATE KEY-----\nkey-material-0042\n");
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                        std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  env_["OVRA_ETCD_ENDPOINTS"] = "https://127.0.0.1:9";  // nothing listens: the fleet only retries
  struct Case {
    const char* name;
    bool with_cert, with_key;
    const char* refusal;  // nullptr: it starts
  };
  const Case cases[] = {
      {"a certificate without its key", true, false, "OVRA_ETCD_CERT_FILE is set without OVRA_ETCD_KEY_FILE"},
      {"a key without its certificate", false, true, "OVRA_ETCD_KEY_FILE is set without OVRA_ETCD_CERT_FILE"},
      {"both, the key readable by others", true, true, nullptr},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_file_);
    const std::string output_name = "output-" + std::to_string(++run) + ".txt";
    if (c.with_cert) env_["OVRA_ETCD_CERT_FILE"] = cert.string(); else env_.erase("OVRA_ETCD_CERT_FILE");
    if (c.with_key) env_["OVRA_ETCD_KEY_FILE"] = key.string(); else env_.erase("OVRA_ETCD_KEY_FILE");
    auto p = start({"--headless"}, output_name);
    if (c.refusal != nullptr) {
      EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 1);
      const std::string output = read_file(root_ / output_name);
      EXPECT_EQ(output.rfind(std::string("ovra-client: cannot start: ") + c.refusal, 0), 0u) << output;
      continue;
    }
    ASSERT_TRUE(wait_for_log("[Nuvrel] fleet: instance ")) << read_file(root_ / output_name);
    p->kill();
    EXPECT_TRUE(log_has("WARNING [Nuvrel] fleet: OVRA_ETCD_KEY_FILE " + key.string() +
                        " can be read by other users than its owner (mode 0644)"));
    for (const auto& l : log_lines()) EXPECT_EQ(l.find("key-material-0042"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace ovra::test
