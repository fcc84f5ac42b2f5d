#include "tools/ovra-sim/demo_answer.hpp"

#include "common/text.hpp"

namespace ovra::sim {
namespace {

// A question fit to quote on one line: line breaks and the service's own
// escape become spaces, and a long question is shortened.
std::string quotable(std::string_view question) {
  std::string q = text::sanitize_utf8(question);
  for (const std::string_view from : {std::string_view("\\x0A"), std::string_view("\r"), std::string_view("\n")}) {
    for (auto at = q.find(from); at != std::string::npos; at = q.find(from, at + 1)) q.replace(at, from.size(), " ");
  }
  q = text::trim(q);
  if (q.empty()) q = "(empty message)";
  return text::shorten(q, 160, "…");
}

}  // namespace

std::vector<std::string> demo_answer_lines(std::string_view question) {
  const std::string q = quotable(question);
  return {
      "**Demo agent** here. You wrote:",
      "",
      "> " + q,
      "",
      "Streamed line by line from the *simulated* chat service:",
      "",
      "1. **Received** over the platform's own protocol",
      "2. **Asked** the agent (`/agent/chat/create`)",
      "3. **Relayed** the growing answer back",
      "",
      "Everything ran on 127.0.0.1 — no account needed.",
  };
}

test::ChatScript demo_answer_script(std::string_view question, std::chrono::milliseconds pace,
                                    std::chrono::milliseconds jitter) {
  test::ChatScript script;
  const auto lines = demo_answer_lines(question);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // An empty line carries no text of its own: its line feed rides on the
    // next line's event (a blank event would be skipped by the reader).
    if (lines[i].empty()) continue;
    std::string data;
    for (std::size_t j = i; j > 0 && (j == i || lines[j].empty()); --j) data += "\\x0A";
    data += lines[i];
    const auto extra = jitter.count() > 0 ? std::chrono::milliseconds((i * 37) % (jitter.count() + 1))
                                          : std::chrono::milliseconds(0);
    script.then("data: " + data + "\n\n", pace + extra);
  }
  return script;
}

}  // namespace ovra::sim
