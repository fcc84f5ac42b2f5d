// A WeCom WebSocket message decoded the way the receive loop does it, then
// routed and dispatched into events.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "wecom_bot/connection_manager.hpp"
#include "wecom_bot/logger.hpp"
#include "wecom_bot/message_handler.hpp"
#include "wecom_bot/types.hpp"

namespace {

class QuietLogger : public ovra::wecom::Logger {
 public:
  void write(ovra::wecom::LogLevel, std::string_view, const std::vector<std::string>&) override {}
};

}  // namespace

// The results are thrown away: an input fails by crashing, by a sanitizer report or by an
// exception that escapes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovra::wecom;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ovra::text::is_valid_utf8(text)) return 0;
  auto frame = ovra::json::parse(text);
  // Past this point the text is valid JSON but may be an array, a number or null, since nothing
  // here requires an object.
  if (!frame) return 0;
  (void)route_frame(*frame, [](std::string_view id) { return id.size() % 2 == 0; });
  (void)req_id_of(*frame);
  (void)errcode_ok(*frame);
  (void)errcode_text(*frame);
  (void)errmsg_text(*frame);
  // Null when the frame has no body; an empty object is then encoded instead.
  const ovra::Json* body = ovra::json::find(*frame, "body");
  (void)encode_frame(body ? *body : ovra::Json::object());
  static auto logger = std::make_shared<QuietLogger>();
  // New for each input, so handlers do not pile up across runs; they hold a reference to the local
  // seen and must not outlive this call.
  EventEmitter emitter;
  std::size_t seen = 0;
  for (const char* name : {"message", "message.text", "message.image", "message.mixed", "message.voice",
                           "message.file", "event", "event.enter_chat", "event.template_card_event",
                           "event.feedback_event"})
    emitter.on(name, [&seen](const EventArgs& args) { seen += args.size(); });
  MessageHandler(logger).handle_frame(*frame, emitter);
  return 0;
}
