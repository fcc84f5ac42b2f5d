// A copy of the growing answer of a chat stream and its length in code
// points, kept up to date at the cost of what each value adds.
//
// The values of a chat stream extend one another (the answer grows by
// appending), so only what a value adds is copied and counted: copying and
// counting the whole answer for every value made an answer of many lines
// cost its length squared. The failure text that ends a failed stream does
// not extend the answer; a value whose first or last bytes up to the old
// length differ from the copy's replaces the copy (a restart).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace ovra::channels {

class GrowingAnswer {
 public:
  struct Step {
    std::string_view added;  // what the value added (all of it after a restart); into text()
    bool restarted = false;  // the value replaced the answer instead of extending it
  };

  Step update(std::string_view value) {
    Step step;
    if (!extends(value)) {
      text_.clear();
      length_ = 0;
      step.restarted = true;
    }
    const std::size_t from = text_.size();
    text_.append(value.substr(from));
    step.added = std::string_view(text_).substr(from);
    length_ += text::length(step.added);
    return step;
  }
  const std::string& text() const noexcept { return text_; }
  std::size_t length() const noexcept { return length_; }

 private:
  static constexpr std::size_t kCompared = 64;
  bool extends(std::string_view value) const {
    const std::size_t n = text_.size();
    if (value.size() < n) return false;
    const std::size_t k = std::min(n, kCompared);
    return value.compare(0, k, std::string_view(text_).substr(0, k)) == 0 &&
           value.compare(n - k, k, std::string_view(text_).substr(n - k)) == 0;
  }

  std::string text_;
  std::size_t length_ = 0;
};

}  // namespace ovra::channels
