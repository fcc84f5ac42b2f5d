// What the page is shown about a connection whose platform first says yes to
// a call (DingTalk's open call; Feishu's start timer) and only then opens the
// WebSocket that messages come on. That first "connected" stays; what the
// socket does afterwards corrects it: "connecting" with the reason while it
// cannot be opened or is being opened again, "connected" once it is open. A
// plain class: the runner feeds it and emits what it returns.
#pragma once

#include <optional>
#include <string>

#include "channels/registry.hpp"

namespace ovra::channels {

class LinkStatus {
 public:
  struct Report {
    ChannelStatus status;
    std::string reason;  // the status event's errorMessage
    bool operator==(const Report&) const = default;
  };

  // The first "connected" went out: from now on the socket's state is shown.
  // Returns the correction when the socket has failed meanwhile.
  std::optional<Report> claimed();
  // The WebSocket is open.
  std::optional<Report> opened();
  // The WebSocket could not be opened, or was lost and is opened again.
  std::optional<Report> down(std::string reason);

  bool is_open() const noexcept { return open_; }

 private:
  std::optional<Report> show(Report r);
  bool claimed_ = false;
  bool open_ = false;
  std::string reason_;  // why the socket is not open; "" while opening the first time
  std::optional<Report> shown_;
};

}  // namespace ovra::channels
