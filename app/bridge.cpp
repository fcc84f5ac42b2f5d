/*
 * Keeps the operations in a vector and finds them by a linear scan with exact name comparison.
 * When a name is added twice, the first entry answers and the later one is never reached.
 */
#include "app/bridge.hpp"

#include <fmt/core.h>

namespace ovra::app {

void Bridge::add(std::string name, std::size_t required, Handler handler) {
  ops_.push_back(Op{std::move(name), required, std::move(handler)});
}

bool Bridge::has(std::string_view name) const {
  for (const auto& op : ops_)
    if (op.name == name) return true;
  return false;
}

std::vector<std::string> Bridge::names() const {
  std::vector<std::string> out;
  for (const auto& op : ops_) out.push_back(op.name);
  return out;
}

Json Bridge::call(std::string_view name, std::vector<Json> args) const {
  for (const auto& op : ops_) {
    if (op.name != name) continue;
    // Only the lower bound is checked: with required 2, one argument throws here, while three all
    // reach the handler.
    if (args.size() < op.required)
      throw std::invalid_argument(fmt::format("{}() missing required arguments: expected at least {}, got {}",
                                              op.name, op.required, args.size()));
    return op.handler(BridgeArgs(std::move(args)));
  }
  throw std::invalid_argument(fmt::format("unknown operation: {}", name));
}

}  // namespace ovra::app
