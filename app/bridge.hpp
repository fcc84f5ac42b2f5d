// The page's script bridge, independent of the web view: a table of named
// operations taking positional JSON arguments and giving one JSON result.
//
// Thread safety: operations are called from worker threads, several at once;
// registration happens once at start-up before any call.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ovra::app {

// The arguments of one call as the page gave them. Index past the end is an
// absent argument.
class BridgeArgs {
 public:
  explicit BridgeArgs(std::vector<Json> values) : values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  // nullptr when the page gave fewer arguments.
  const Json* at(std::size_t i) const { return i < values_.size() ? &values_[i] : nullptr; }
  // Absent or null.
  bool missing(std::size_t i) const { return at(i) == nullptr || at(i)->is_null(); }
  // The bridge's text rule: absent, null, "", 0 and false give "".
  std::string text(std::size_t i) const { return json::bridge_text_of_value(at(i)); }
  // The argument as given, null when absent.
  Json value(std::size_t i) const { return at(i) ? *at(i) : Json(nullptr); }

 private:
  std::vector<Json> values_;
};

class Bridge {
 public:
  using Handler = std::function<Json(const BridgeArgs&)>;

  // `required` is the number of leading arguments without a default; a call
  // with fewer arguments fails before the handler runs.
  void add(std::string name, std::size_t required, Handler handler);
  bool has(std::string_view name) const;
  // Names in declaration order.
  std::vector<std::string> names() const;
  // Runs the operation. Throws std::exception whose what() is the text the
  // page's rejected call carries (unknown operation, too few arguments, or
  // the operation's own failure).
  Json call(std::string_view name, std::vector<Json> args) const;

 private:
  struct Op {
    std::string name;
    std::size_t required;
    Handler handler;
  };
  std::vector<Op> ops_;
};

}  // namespace ovra::app
