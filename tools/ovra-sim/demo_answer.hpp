// The simulated agent's answer to a question: a few lines of Markdown that
// quote the question, as the chat service's event stream, one line per event
// with a short pause before each so that a person sees the answer grow.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fake_chat/fake_chat.hpp"

namespace ovra::sim {

// The answer's lines (Markdown, without line ends).
std::vector<std::string> demo_answer_lines(std::string_view question);
// The stream: the first line as it is, every later one led by the service's
// escaped line feed; pause `pace` before each line, plus up to `jitter`.
test::ChatScript demo_answer_script(std::string_view question, std::chrono::milliseconds pace,
                                    std::chrono::milliseconds jitter);

}  // namespace ovra::sim
