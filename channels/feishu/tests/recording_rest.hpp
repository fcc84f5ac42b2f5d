// A FeishuRest that records every call and answers from a script, for tests
// of the channel's decisions without a server.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "channels/feishu/feishu.hpp"

namespace ovra::channels::feishu::test {

struct RestCall {
  std::string op;  // "create", "reply", "card", "content", "settings"
  std::string target;  // receive id, message id or card id
  std::string msg_type;
  std::string content;  // message content, card JSON, element text or settings
  long long sequence = 0;
};

class RecordingRest : public FeishuRest {
 public:
  // Answers a call; throw FeishuError to stand for "no answer". The default
  // accepts everything and names every card "card-1".
  using Responder = std::function<ApiResult(const RestCall&)>;

  void set_responder(Responder r) {
    std::lock_guard g(mu_);
    responder_ = std::move(r);
  }
  void reset() {
    std::lock_guard g(mu_);
    calls_.clear();
    responder_ = nullptr;
  }
  std::vector<RestCall> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::vector<RestCall> calls(const std::string& op) const {
    std::vector<RestCall> out;
    for (auto& c : calls())
      if (c.op == op) out.push_back(c);
    return out;
  }

  ApiResult create_message(std::string_view receive_id_type, std::string_view receive_id, std::string_view msg_type,
                           std::string_view content) override {
    if (receive_id_type != "chat_id") return refuse();
    return record({"create", std::string(receive_id), std::string(msg_type), std::string(content), 0});
  }
  ApiResult reply_message(std::string_view message_id, std::string_view msg_type, std::string_view content) override {
    return record({"reply", std::string(message_id), std::string(msg_type), std::string(content), 0});
  }
  ApiResult create_card(std::string_view card_json) override {
    return record({"card", "", "", std::string(card_json), 0});
  }
  ApiResult update_card_element_content(std::string_view card_id, std::string_view element_id,
                                        std::string_view content, long long sequence) override {
    if (element_id != FEISHU_STREAM_ELEMENT_ID) return refuse();
    return record({"content", std::string(card_id), "", std::string(content), sequence});
  }
  ApiResult update_card_settings(std::string_view card_id, std::string_view settings_json,
                                 long long sequence) override {
    return record({"settings", std::string(card_id), "", std::string(settings_json), sequence});
  }

  static ApiResult ok(std::string card_id = "") { return ApiResult{true, 0, "success", std::move(card_id)}; }
  static ApiResult refused(long long code, std::string msg) { return ApiResult{false, code, std::move(msg), ""}; }

 private:
  static ApiResult refuse() { return refused(99992402, "field validation failed"); }

  ApiResult record(RestCall call) {
    Responder r;
    {
      std::lock_guard g(mu_);
      calls_.push_back(call);
      r = responder_;
    }
    if (r) return r(call);
    return ok(call.op == "card" ? "card-1" : "");
  }

  mutable std::mutex mu_;
  std::vector<RestCall> calls_;
  Responder responder_;
};

}  // namespace ovra::channels::feishu::test
