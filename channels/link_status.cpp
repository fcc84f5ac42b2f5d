#include "channels/link_status.hpp"

namespace ovra::channels {

std::optional<LinkStatus::Report> LinkStatus::show(Report r) {
  if (shown_ == r) return std::nullopt;
  shown_ = r;
  return r;
}

std::optional<LinkStatus::Report> LinkStatus::claimed() {
  if (claimed_) return std::nullopt;
  claimed_ = true;
  shown_ = Report{ChannelStatus::connected, ""};
  // Still within its first opening deadline, the socket gets the benefit of
  // the doubt; a failure already seen is shown at once.
  if (!open_ && !reason_.empty()) return show({ChannelStatus::connecting, reason_});
  return std::nullopt;
}

std::optional<LinkStatus::Report> LinkStatus::opened() {
  open_ = true;
  reason_.clear();
  if (!claimed_) return std::nullopt;
  return show({ChannelStatus::connected, ""});
}

std::optional<LinkStatus::Report> LinkStatus::down(std::string reason) {
  open_ = false;
  reason_ = reason.empty() ? std::string("connection lost") : std::move(reason);
  if (!claimed_) return std::nullopt;
  return show({ChannelStatus::connecting, reason_});
}

}  // namespace ovra::channels
