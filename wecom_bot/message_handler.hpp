// Named events and the dispatcher that turns push frames into them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "wecom_bot/error.hpp"
#include "wecom_bot/logger.hpp"
#include "wecom_bot/types.hpp"

namespace ovra::wecom {

// One argument of an event: a reason text, an attempt number, a frame (a
// copy, or shared as the client hands on received frames) or an error value.
using EventValue = std::variant<std::monostate, std::string, int, WsFrame, WeComError, FramePtr>;

// The positional arguments of one emitted event.
class EventArgs {
 public:
  EventArgs() = default;
  EventArgs(std::initializer_list<EventValue> values) : values_(values) {}
  std::size_t size() const { return values_.size(); }
  const EventValue& at(std::size_t i) const { return values_.at(i); }
  // Typed views; they throw std::bad_variant_access on a mismatch.
  const WsFrame& frame(std::size_t i = 0) const {
    if (const auto* p = std::get_if<FramePtr>(&values_.at(i))) {
      if (!*p) throw std::bad_variant_access();
      return **p;
    }
    return std::get<WsFrame>(values_.at(i));
  }
  // The frame, shared: no copy when the event carries it shared (received
  // frames do), else one.
  FramePtr frame_ptr(std::size_t i = 0) const {
    if (const auto* p = std::get_if<FramePtr>(&values_.at(i))) {
      if (!*p) throw std::bad_variant_access();
      return *p;
    }
    return std::make_shared<const WsFrame>(std::get<WsFrame>(values_.at(i)));
  }
  const std::string& text(std::size_t i = 0) const { return std::get<std::string>(values_.at(i)); }
  int integer(std::size_t i = 0) const { return std::get<int>(values_.at(i)); }
  const WeComError& error(std::size_t i = 0) const { return std::get<WeComError>(values_.at(i)); }

 private:
  std::vector<EventValue> values_;
};

// Handlers subscribe to event names and are called in subscription order,
// synchronously, on the emitting thread. A handler that throws does not stop
// the others; the failure goes to handler_failed(). An event nobody listens
// to (an "error" included) is simply dropped.
class EventEmitter {
 public:
  using Handler = std::function<void(const EventArgs&)>;
  virtual ~EventEmitter() = default;

  void on(const std::string& event, Handler handler);
  void remove_all_listeners(const std::string& event);
  std::size_t listener_count(const std::string& event) const;
  void emit(const std::string& event, const EventArgs& args = {});

 protected:
  virtual void handler_failed(const std::string& event, const std::string& what);

 private:
  std::map<std::string, std::vector<std::shared_ptr<Handler>>> handlers_;
};

class MessageHandler {
 public:
  explicit MessageHandler(std::shared_ptr<Logger> logger) : _logger(std::move(logger)) {}
  // Emits "message" / "message.<type>" for message pushes (and unrecognised
  // frames that carry a msgtype), "event" / "event.<eventtype>" for event
  // pushes; drops frames without a body msgtype. Every event of one frame
  // carries the same shared frame; the first form makes one copy.
  void handle_frame(const WsFrame& frame, EventEmitter& emitter);
  void handle_frame(const FramePtr& frame, EventEmitter& emitter);

 private:
  void _handle_message_callback(const FramePtr& frame, EventEmitter& emitter);
  void _handle_event_callback(const FramePtr& frame, EventEmitter& emitter);
  std::shared_ptr<Logger> _logger;
};

}  // namespace ovra::wecom
