// The channel's REST and long-connection seams, served by our Feishu client.
#include <memory>
#include <string>
#include <utility>

#include "channels/feishu/client/open_platform.hpp"
#include "channels/feishu/feishu.hpp"

namespace ovra::channels::feishu {

namespace {

// Hands each call straight to the client. ApiResult is the same type on both sides, so refusals
// come back as results and exceptions pass through untouched. Answers share one instance across
// threads, so add no unguarded state here.
class ClientRest final : public FeishuRest {
 public:
  ClientRest(const std::string& app_id, const std::string& app_secret, const ovra::feishu::ClientOptions& options)
      : client_(app_id, app_secret, options) {}

  ApiResult create_message(std::string_view receive_id_type, std::string_view receive_id, std::string_view msg_type,
                           std::string_view content) override {
    return client_.create_message(receive_id_type, receive_id, msg_type, content);
  }
  ApiResult reply_message(std::string_view message_id, std::string_view msg_type, std::string_view content) override {
    return client_.reply_message(message_id, msg_type, content);
  }
  ApiResult create_card(std::string_view card_json) override { return client_.create_card(card_json); }
  ApiResult update_card_element_content(std::string_view card_id, std::string_view element_id,
                                        std::string_view content, long long sequence) override {
    return client_.update_card_element_content(card_id, element_id, content, sequence);
  }
  ApiResult update_card_settings(std::string_view card_id, std::string_view settings_json,
                                 long long sequence) override {
    return client_.update_card_settings(card_id, settings_json, sequence);
  }

 private:
  ovra::feishu::OpenApiClient client_;
};

class ClientConnection final : public FeishuConnection {
 public:
  ClientConnection(const std::string& app_id, const std::string& app_secret, EventHandler on_event,
                   const ovra::feishu::LongConnOptions& options)
      : client_(app_id, app_secret, std::move(on_event), options) {}
  void start() override { client_.start(); }
  void close() override { client_.close(); }
  // Turns the client's link event into two flags: opened gives (true, false), lost gives (false,
  // true), and another event gives (false, false), a connection that is not open and had not been.
  // An empty observer is accepted and skipped at call time.
  void set_link_observer(LinkObserver observer) override {
    using Event = ovra::feishu::LongConnOptions::LinkEvent;
    client_.set_on_link([observer = std::move(observer)](Event e, const std::string& why) {
      if (observer) observer(e == Event::opened, e == Event::lost, why);
    });
  }

 private:
  ovra::feishu::LongConnClient client_;
};

}  // namespace

// Fills only the factories left empty, so a test's fakes stay in place, and a second call changes
// nothing.
void fill_client_factories(FeishuOptions& options) {
  if (!options.make_rest) {
    // The settings are copied into the lambda: it does not refer back to `options`, which may be
    // moved or gone by the time a client is built, and later changes to `rest_client` do not reach
    // it.
    options.make_rest = [client = options.rest_client](const std::string& id,
                                                       const std::string& secret) -> std::shared_ptr<FeishuRest> {
      return std::make_shared<ClientRest>(id, secret, client);
    };
  }
  if (!options.make_connection) {
    // Also works on a copy of its settings, so clients built later start from the same `long_conn`
    // values.
    options.make_connection = [conn = options.long_conn](const std::string& id, const std::string& secret,
                                                         EventHandler on_event) -> std::shared_ptr<FeishuConnection> {
      return std::make_shared<ClientConnection>(id, secret, std::move(on_event), conn);
    };
  }
}

}  // namespace ovra::channels::feishu
