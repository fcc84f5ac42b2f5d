// ovra-sim: local simulators of the agent chat service and the four
// platforms, with the console page and its control interface. See README.md.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "tools/ovra-sim/control_server.hpp"
#include "tools/ovra-sim/simulators.hpp"

namespace {

constexpr const char* kUsage = R"(usage: ovra-sim [--port N] [--env-file PATH] [--autoplay]

Runs, on 127.0.0.1, simulators of the agent chat service, WeChat (iLink),
WeCom, Feishu and DingTalk, and a control interface that serves the demo
console page. Once everything listens it prints the settings ovra-client
needs (KEY=VALUE) and, with --env-file, writes them to PATH as well.

  --port N         port of the control interface (default: a free one)
  --env-file PATH  write the client settings there
  --autoplay       the console page (WEBVIEW_URL) plays the demo by itself
SIGINT or SIGTERM ends it.
)";

// The returned 2 becomes the process's exit status, because callers write `return fail(...)`; bad
// arguments and startup exceptions both end this way.
int fail(const std::string& message) {
  std::cerr << "ovra-sim: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string env_file;
  bool autoplay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      // Text without digits leaves `end` at its start, and "80x" leaves it at the "x". A number
      // too big for long comes back as LONG_MAX, so the range check refuses it too. An explicit 0
      // is refused, though the default 0 means a free port.
      if (end == argv[i] || *end != '\0' || v < 1 || v > 65535) return fail("--port needs a number from 1 to 65535");
      port = static_cast<int>(v);
    } else if (a == "--env-file" && i + 1 < argc) {
      env_file = argv[++i];
    } else if (a == "--autoplay") {
      autoplay = true;
    } else {
      std::cerr << kUsage;
      return fail("unknown argument: " + std::string(a));
    }
  }

  // Every thread the simulators start inherits this mask, so only sigwait
  // below sees the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // sigwait needs these signals blocked; otherwise their default action would end the process
  // without running the destructors below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    ovra::sim::Simulators sims;
    // Declared after `sims`, which it holds by reference, so it is destroyed first.
    ovra::sim::ControlServer control(sims, port);

    std::string settings = "WEBVIEW_URL=" + control.origin() + "/" + (autoplay ? "?autoplay=1" : "") + "\n";
    for (const auto& [key, value] : sims.client_settings()) settings += key + "=" + value + "\n";
    // Written before "ready" is printed, so a script waiting for that line finds the file in
    // place.
    if (!env_file.empty()) ovra::files::write_atomic(env_file, settings, 0644);
    std::cout << "[ovra-sim] console: " << control.origin() << "/\n"
              << "[ovra-sim] settings for ovra-client:\n"
              << settings << "[ovra-sim] ready" << std::endl;

    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::cout << "[ovra-sim] stopping (" << (sig == SIGINT ? "SIGINT" : "SIGTERM") << ")" << std::endl;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
