// The README's fleet example on one machine: its fenced blocks read from the
// README itself, and a three-member etcd cluster started from its
// /etc/default/etcd lines. Linux routes all of 127.0.0.0/8 to loopback, so
// "server N" (10.0.0.N in the README) is 127.0.0.N here. The only changes to
// the README's settings:
// - 10.0.0.N becomes 127.0.0.N;
// - the README's ports (2379 clients, 2380 peers) are kept when all three
//   addresses have them free, else every member gets free ports chosen now:
//   the machine's own etcd may hold 2379 on 127.0.0.1;
// - each member's data directory is a temp folder.
// Members run as Debian's unit runs them: the settings as environment
// variables, no flags.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "channels/fleet/tests/etcd_server.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace ovra::test {

using namespace std::chrono_literals;

// The lines of the first fenced block after the heading `heading` ("## Fleet")
// whose first line starts with `first`; empty when there is none.
inline std::vector<std::string> readme_block(const std::string& readme_text, const std::string& heading,
                                             const std::string& first) {
  std::istringstream in(readme_text);
  bool in_section = false, in_block = false;
  std::vector<std::string> block;
  for (std::string line; std::getline(in, line);) {
    if (!in_block && line.rfind("## ", 0) == 0) in_section = line == heading;
    if (!in_section) continue;
    if (line.rfind("```", 0) == 0) {
      if (in_block) {
        if (!block.empty() && block.front().rfind(first, 0) == 0) return block;
        block.clear();
      }
      in_block = !in_block;
      continue;
    }
    if (in_block) block.push_back(line);
  }
  return {};
}

// "KEY=VALUE" lines (a unit's Environment= values, /etc/default lines) as
// pairs, in order.
inline std::vector<std::pair<std::string, std::string>> key_values(const std::vector<std::string>& lines,
                                                                   const std::string& line_prefix = "") {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : lines) {
    if (line.rfind(line_prefix, 0) != 0) continue;
    const std::string kv = line.substr(line_prefix.size());
    const auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return out;
}

// Whether `port` can be listened on at `address` right now, as etcd and
// the program listen (SO_REUSEADDR: connections of an earlier run still in
// TIME_WAIT do not hold the port).
inline bool port_free(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port free on `address` right now (another process may take it before
// we do: starts try again with new ports).
using fleet::test_etcd::free_port_on;

inline std::string server_address(int n) { return "127.0.0." + std::to_string(n); }

// Rewrites the README's addresses: "10.0.0.N" becomes 127.0.0.N, and
// "10.0.0.N:<port>" takes the port `port_of(N, port)` gives.
template <typename PortOf>
std::string local_addresses(const std::string& value, PortOf port_of) {
  static const std::regex address(R"(10\.0\.0\.([0-9]+)(:([0-9]+))?)");
  std::string out;
  auto it = std::sregex_iterator(value.begin(), value.end(), address);
  std::size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out += value.substr(last, static_cast<std::size_t>(m.position()) - last);
    const int n = std::stoi(m[1].str());
    out += server_address(n);
    if (m[3].matched) out += ":" + std::to_string(port_of(n, std::stoi(m[3].str())));
    last = static_cast<std::size_t>(m.position() + m.length());
  }
  return out + value.substr(last);
}

// Three etcd members on 127.0.0.1 to 127.0.0.3, from the README's lines of
// server 1 and its rule for the others (the first five lines name the
// member and its address; the rest is the same everywhere).
class EtcdCluster {
 public:
  static constexpr int kMembers = 3;

  // "" when all three answer healthy; otherwise why not (for a skip when the
  // etcd program is missing, else a failure).
  // `readme_ports` false: free ports whatever is free (for runs beside the
  // example's test).
  std::string start(const std::vector<std::pair<std::string, std::string>>& server1, bool readme_ports_allowed = true) {
    program_ = fleet::test_etcd::etcd_program();
    if (program_.empty()) return "the etcd program is not installed (Debian package etcd-server)";
    if (server1.size() < 5) return "the README's etcd block has fewer than five lines";
    bool readme_ports = readme_ports_allowed;
    for (int n = 1; n <= kMembers; ++n)
      readme_ports = readme_ports && port_free(server_address(n), 2379) && port_free(server_address(n), 2380);
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      on_readme_ports_ = readme_ports && attempt == 0;
      for (int n = 1; n <= kMembers; ++n) {
        ports_[n] = on_readme_ports_
                        ? std::pair{2379, 2380}
                        : std::pair{free_port_on(server_address(n)), free_port_on(server_address(n))};
      }
      for (int n = 1; n <= kMembers; ++n) {
        auto& env = envs_[n];
        env.clear();
        if (const char* path = std::getenv("PATH")) env["PATH"] = path;
        env["HOME"] = dir_.path().string();
        for (std::size_t i = 0; i < server1.size(); ++i) {
          std::string value = server1[i].second;
          if (i < 5) value = for_server(value, n);
          env[server1[i].first] = local(value);
        }
        env["ETCD_DATA_DIR"] = (dir_ / ("member" + std::to_string(n) + "-" + std::to_string(attempt))).string();
      }
      members_.clear();
      for (int n = 1; n <= kMembers; ++n) launch(n);
      if (poll_until([&] { return healthy(1) && healthy(2) && healthy(3); }, 60s)) return "";
      why = "the etcd cluster did not become healthy: " + logs();
      for (auto& [n, p] : members_) p.reset();
    }
    return why;
  }

  // The client address of server `n`, as the README's "http://10.0.0.N:2379"
  // becomes here.
  std::string client_url(int n) const {
    return "http://" + server_address(n) + ":" + std::to_string(ports_.at(n).first);
  }
  // A README value with its addresses made local.
  std::string local(const std::string& value) const {
    return local_addresses(value, [this](int n, int port) {
      const auto it = ports_.find(n);
      if (it == ports_.end()) return port;
      return port == 2379 ? it->second.first : port == 2380 ? it->second.second : port;
    });
  }
  const std::map<std::string, std::string>& env_of(int n) const { return envs_.at(n); }
  // Whether the members listen on the README's own ports.
  bool on_readme_ports() const { return on_readme_ports_; }

  // The member's own answer to /health: it is part of a cluster with a leader.
  bool healthy(int n) const {
    http::Request req;
    req.url = client_url(n) + "/health";
    req.connect_timeout = 1s;
    req.total_timeout = 2s;
    const auto r = http::perform(std::move(req));
    return r.result.ok() && r.body.find("\"true\"") != std::string::npos;
  }
  // Whether member `n` is the cluster's leader now, by its own status.
  bool is_leader(int n) const {
    http::Request req;
    req.url = client_url(n) + "/v3/maintenance/status";
    req.method = "POST";
    req.body = "{}";
    req.headers = {"Content-Type: application/json"};
    req.connect_timeout = 1s;
    req.total_timeout = 2s;
    const auto r = http::perform(std::move(req));
    if (!r.result.ok()) return false;
    const auto status = json::parse(r.body);
    if (!status) return false;
    const auto& leader = (*status)["leader"];
    const auto& self = (*status)["header"]["member_id"];
    return leader.is_string() && self.is_string() && leader == self;
  }
  bool running(int n) { return members_.count(n) && members_[n] && members_[n]->running(); }
  void kill(int n) {
    if (!running(n)) return;
    ::kill(members_[n]->pid(), SIGKILL);
    members_[n]->wait_exit(10s);
    members_[n].reset();
  }
  // Freezes or thaws a member (SIGSTOP, SIGCONT).
  void freeze(int n, bool on) {
    if (running(n)) ::kill(members_[n]->pid(), on ? SIGSTOP : SIGCONT);
  }
  // The member again on its data, as `systemctl start etcd` would.
  void restart(int n) {
    kill(n);
    launch(n);
  }
  std::string logs() const {
    std::string s;
    for (int n = 1; n <= kMembers; ++n)
      s += "--- etcd member " + std::to_string(n) + ":\n" + read_file(dir_ / ("etcd" + std::to_string(n) + ".log")).substr(0, 1500);
    return s;
  }

 private:
  // Server 1's line as server `n` has it.
  static std::string for_server(std::string value, int n) {
    const auto replace = [&value](const std::string& from, const std::string& to) {
      for (auto at = value.find(from); at != std::string::npos; at = value.find(from, at + to.size()))
        value.replace(at, from.size(), to);
    };
    replace("etcd1", "etcd" + std::to_string(n));
    replace("10.0.0.1", "10.0.0." + std::to_string(n));
    return value;
  }
  void launch(int n) {
    members_[n] = std::make_unique<Process>(program_, envs_[n], dir_ / ("etcd" + std::to_string(n) + ".log"));
  }

  std::filesystem::path program_;
  TempDir dir_;
  std::map<int, std::pair<int, int>> ports_;  // client, peer
  std::map<int, std::map<std::string, std::string>> envs_;
  std::map<int, std::unique_ptr<Process>> members_;
  bool on_readme_ports_ = false;
};

}  // namespace ovra::test
