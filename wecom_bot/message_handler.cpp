/*
 * Turns a received push frame into named events and runs the handlers subscribed to them,
 * synchronously, inside the call that emits. MessageHandler first demands a non-empty body object
 * with a msgtype, then chooses the event path or the message path by cmd. Both paths emit the
 * general event before the specific one, and both events carry the same shared frame. EventEmitter
 * keeps the handlers per event name and holds a throwing handler's failure inside emit().
 */
#include "wecom_bot/message_handler.hpp"

#include "common/text.hpp"

namespace ovra::wecom {

void EventEmitter::on(const std::string& event, Handler handler) {
  // Held by pointer so that the copy emit() makes is cheap and shares each handler's state instead
  // of duplicating it.
  handlers_[event].push_back(std::make_shared<Handler>(std::move(handler)));
}

void EventEmitter::remove_all_listeners(const std::string& event) { handlers_.erase(event); }

std::size_t EventEmitter::listener_count(const std::string& event) const {
  const auto it = handlers_.find(event);
  return it == handlers_.end() ? 0 : it->second.size();
}

void EventEmitter::emit(const std::string& event, const EventArgs& args) {
  const auto it = handlers_.find(event);
  if (it == handlers_.end()) return;
  // A copy: handlers may subscribe further handlers while we call them.
  const auto handlers = it->second;
  // Works on the copy: a handler removed during this round still runs in it, one added first runs
  // at the next emit.
  for (const auto& h : handlers) {
    try {
      (*h)(args);
    } catch (const std::exception& e) {
      handler_failed(event, e.what());
    } catch (...) {
      handler_failed(event, "unknown error");
    }
  }
}

// Drops the failure; a subclass overrides this to report it.
void EventEmitter::handler_failed(const std::string&, const std::string&) {}

void MessageHandler::handle_frame(const WsFrame& frame, EventEmitter& emitter) {
  handle_frame(std::make_shared<const WsFrame>(frame), emitter);
}

void MessageHandler::handle_frame(const FramePtr& shared, EventEmitter& emitter) {
  if (!shared) return;
  const WsFrame& frame = *shared;
  try {
    const Json* body = json::find(frame, "body");
    if (!body || !body->is_object() || body->empty() || string_member(*body, "msgtype").empty()) {
      _logger->warn("Received invalid message format: " + text::prefix(encode_frame(frame), 200));
      return;
    }
    // Only the event cmd is tested, so a frame with any other cmd, or none, goes out as a message.
    if (string_member_view(frame, "cmd") == WsCmd::EVENT_CALLBACK) _handle_event_callback(shared, emitter);
    else _handle_message_callback(shared, emitter);
  } catch (const std::exception& e) {
    _logger->error(std::string("Failed to handle message: ") + e.what());
  }
}

void MessageHandler::_handle_message_callback(const FramePtr& frame, EventEmitter& emitter) {
  const EventArgs args{frame};
  emitter.emit("message", args);
  const std::string msgtype = string_member((*frame)["body"], "msgtype");
  for (std::string_view known : {MessageType::Text, MessageType::Image, MessageType::Mixed, MessageType::Voice,
                                 MessageType::File}) {
    if (msgtype == known) {
      emitter.emit("message." + msgtype, args);
      return;
    }
  }
  // Reached only after "message" was emitted, so general listeners still got the frame.
  _logger->debug("Received unhandled message type: " + msgtype);
}

void MessageHandler::_handle_event_callback(const FramePtr& frame, EventEmitter& emitter) {
  const EventArgs args{frame};
  emitter.emit("event", args);
  // Relies on handle_frame having checked that the body is an object.
  const Json& body = (*frame)["body"];
  const Json* event = json::find(body, "event");
  const std::string eventtype = event ? string_member(*event, "eventtype") : std::string();
  if (!eventtype.empty()) {
    emitter.emit("event." + eventtype, args);
    return;
  }
  if (_logger->enabled(LogLevel::debug))
    _logger->debug("Received event callback without eventtype: " + text::prefix(encode_frame(body), 200));
}

}  // namespace ovra::wecom
