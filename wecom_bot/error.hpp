// Failures of the bot client's asynchronous operations: an exception that
// carries the message text, a kind to tell time-outs and argument errors apart,
// and for decryption failures the failure that caused it.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace ovra::wecom {

class WeComError : public std::runtime_error {
 public:
  // takeover: reconnecting stopped because other clients of the same bot
  // kept taking the connection over (see takeover.hpp).
  enum class Kind { general, timeout, argument, decryption, http, takeover };

  explicit WeComError(const std::string& message, Kind kind = Kind::general, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const noexcept { return kind_; }
  // The failure this one wraps (decryption failures), or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  Kind kind_;
  std::exception_ptr cause_;
};

// The message text of any exception held in `e` ("unknown error" for
// non-standard exceptions).
std::string error_text(const std::exception_ptr& e);

}  // namespace ovra::wecom
