// Kill soak: a child process saves credentials (all four stores, in turn) and
// user data in a loop, reporting each finished round of saves through a pipe;
// the parent kills it with SIGKILL at a random moment, then checks that every
// file still parses and still holds at least the last save the child
// reported as finished. The next round's child starts with the start-up
// clean-up of leftover temporary files, as the program does.
//
//   kill_soak [rounds] [max-delay-ms]     (defaults: 1000 rounds, 150 ms)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "app/startup.hpp"
#include "channels/credential_store.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"

namespace {

using namespace ovra;

const channels::CredentialStore* stores[4];

void init_stores() {
  stores[0] = &channels::feishu_store();
  stores[1] = &channels::wecom_store();
  stores[2] = &channels::dingtalk_store();
  stores[3] = &channels::wechat_store();
}

// The child: from `seq` on, save store seq % 4 (agent "A<seq % 10>", id
// "<seq>") and the user data (userId "<seq>"), then report seq.
[[noreturn]] void child(long seq, int report_fd) {
  app::remove_leftover_temporaries();
  const std::string secret(300, 's');
  for (;; ++seq) {
    const std::string id = std::to_string(seq);
    stores[seq % 4]->save("A" + std::to_string(seq % 10), id, secret);
    const Json uid = id, token = secret;
    app::save_user_data(&uid, &token);
    const std::string line = id + "\n";
    if (::write(report_fd, line.data(), line.size()) < 0) std::_Exit(3);
  }
}

// The highest number stored as an id in the store's file; -1 when the file is
// missing or holds none; nullopt when it is corrupt.
std::optional<long> highest_id(const channels::CredentialStore& store) {
  auto text = files::read_all(store.path());
  if (!text) return -1;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* map = json::find(*parsed, channels::BY_AGENT_KEY);
  if (map == nullptr) return -1;
  if (!map->is_object()) return std::nullopt;
  long best = -1;
  for (const auto& [agent, entry] : map->items()) {
    const Json* id = json::find(entry, store.params().id_key);
    if (id == nullptr || !id->is_string()) return std::nullopt;
    best = std::max(best, std::stol(id->get<std::string>()));
  }
  return best;
}

std::optional<long> stored_user_id() {
  auto text = files::read_all(paths::get_user_data_path());
  if (!text) return -1;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* uid = json::find(*parsed, "userId");
  if (uid == nullptr || !uid->is_string()) return std::nullopt;
  return std::stol(uid->get<std::string>());
}

std::size_t temporaries() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(paths::get_data_dir()))
    if (e.path().filename().string().ends_with(".tmp")) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 1000;
  const int max_delay_ms = argc > 2 ? std::atoi(argv[2]) : 150;
  char dir_template[] = "/tmp/ovra-kill-soak-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 2;
  ::setenv("FEISHU_CLIENT_DATA_DIR", dir_template, 1);
  init_stores();

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, max_delay_ms * 1000);
  // The newest save each store (and the user data) finished, over all rounds.
  long last_done[4] = {-1, -1, -1, -1}, last_user = -1;
  long next_seq = 0, corrupt = 0, lost = 0, finished_saves = 0, temporaries_seen = 0, killed_before_first = 0;
  const auto started = std::chrono::steady_clock::now();

  for (long round = 0; round < rounds; ++round) {
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    const pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      ::close(fds[0]);
      child(next_seq, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // Every number the child reported, in order; the last one is the newest
    // round of saves that finished.
    long last = -1, count = 0;
    std::string buf;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) buf.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    for (std::size_t at = 0, nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1, ++count) {
      last = std::stol(buf.substr(at, nl - at));
      last_done[last % 4] = last;
      last_user = last;
    }
    finished_saves += count;
    if (count == 0) ++killed_before_first;
    temporaries_seen += static_cast<long>(temporaries());

    for (int k = 0; k < 4; ++k) {
      const auto best = highest_id(*stores[k]);
      if (!best) {
        ++corrupt;
        std::fprintf(stderr, "round %ld: %s is corrupt\n", round, stores[k]->path().c_str());
        continue;
      }
      if (*best < last_done[k]) {
        ++lost;
        std::fprintf(stderr, "round %ld: store %d holds %ld, save %ld finished\n", round, k, *best, last_done[k]);
      }
    }
    const auto uid = stored_user_id();
    if (!uid) {
      ++corrupt;
      std::fprintf(stderr, "round %ld: user_data.json is corrupt\n", round);
    } else if (*uid < last_user) {
      ++lost;
      std::fprintf(stderr, "round %ld: user data holds %ld, save %ld finished\n", round, *uid, last_user);
    }
    // One more save may have finished without being reported; start above it.
    next_seq = std::max(next_seq, last + 2);
  }
  app::remove_leftover_temporaries();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("rounds (SIGKILLs): %ld\n", rounds);
  std::printf("finished save rounds reported: %ld (rounds killed before their first: %ld)\n", finished_saves,
              killed_before_first);
  std::printf("temporary files found after kills: %ld (left at the end: %zu)\n", temporaries_seen, temporaries());
  std::printf("corrupted files: %ld\n", corrupt);
  std::printf("lost complete saves: %ld\n", lost);
  std::printf("time: %.1f s\n", seconds);
  std::filesystem::remove_all(dir_template);
  return corrupt == 0 && lost == 0 ? 0 : 1;
}
