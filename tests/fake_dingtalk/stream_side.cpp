// The stream side over the generic loopback WebSocket server: tickets are
// checked in the upgrade hook, connections are numbered in the order they
// were accepted.
#include "tests/fake_dingtalk/stream_side.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "tests/support/ws_server.hpp"

namespace ovra::test {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes the first "ticket=" pair of the query and percent-decodes its value. For
// "/connect?x=1&ticket=a%2Bb" the loop drops "x=1", then turns "%2B" into 2 * 16 + 11 = 43, which
// is '+', giving "a+b". A target without a ticket yields "", which still goes to the ticket check.
std::string ticket_of(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.rfind("ticket=", 0) == 0) {
      std::string out;
      const std::string_view v = pair.substr(7);
      for (std::size_t i = 0; i < v.size(); ++i) {
        // An escape is decoded when two hex digits follow the '%'. A cut-off or malformed one,
        // such as "%4" at the end, is copied through character by character.
        if (v[i] == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
          out += static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2]));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// `mu` guards the two vectors, which the server's callbacks fill while test threads read them. An
// index into `accepted` is the connection number the outside sees, so entries are appended and not
// removed when a connection ends.
struct FakeDingTalk::Stream::Impl {
  mutable std::mutex mu;
  std::vector<LoopbackWsServer::ConnId> accepted;  // index = acceptance order
  std::vector<int> close_codes;
  // Declared last so it is destroyed first: its thread calls back into the
  // members above until its destructor has joined it.
  LoopbackWsServer server;

  // An explicit index is resolved even if that connection has since closed. Without one, the walk
  // goes backwards through the acceptance order and stops at the first id the server still lists
  // as open; with 0, 1 and 2 accepted and 2 closed, that is 1.
  std::optional<LoopbackWsServer::ConnId> pick(std::optional<std::size_t> conn) const {
    std::lock_guard g(mu);
    if (conn) {
      if (*conn < accepted.size()) return accepted[*conn];
      return std::nullopt;
    }
    const auto open = server.connections();
    for (auto it = accepted.rbegin(); it != accepted.rend(); ++it)
      if (std::find(open.begin(), open.end(), *it) != open.end()) return *it;
    return std::nullopt;
  }
  std::size_t index_of(LoopbackWsServer::ConnId id) const {
    std::lock_guard g(mu);
    for (std::size_t i = 0; i < accepted.size(); ++i)
      if (accepted[i] == id) return i;
    // An unknown id gives one past the last index, which no accepted connection has at that
    // moment.
    return accepted.size();
  }
};

FakeDingTalk::Stream::Stream(std::function<bool(const std::string&)> accept_ticket,
                             std::function<void(std::size_t, const std::string&)> on_frame)
    : impl(std::make_unique<Impl>()) {
  LoopbackWsServer::Callbacks cb;
  cb.on_upgrade = [accept_ticket](const WsRequest& req) {
    if (accept_ticket(ticket_of(req.target))) return WsUpgrade::accepted();
    return WsUpgrade::refused(401, {{"Content-Type", "application/json"}},
                              R"({"code":"invalidTicket","message":"ticket is invalid or used"})");
  };
  // The callbacks keep a raw pointer to the Impl. It stays valid because the Impl sits on the heap
  // and owns the server that runs them.
  auto* impl_p = impl.get();
  cb.on_open = [impl_p](LoopbackWsServer::ConnId id, const WsRequest&) {
    std::lock_guard g(impl_p->mu);
    impl_p->accepted.push_back(id);
  };
  cb.on_message = [impl_p, on_frame](LoopbackWsServer::ConnId id, const std::string& data, bool) {
    on_frame(impl_p->index_of(id), data);
  };
  cb.on_close = [impl_p](LoopbackWsServer::ConnId, const WsCloseInfo& info) {
    // A connection that ended without a close frame has no code to record.
    if (!info.close_frame) return;
    std::lock_guard g(impl_p->mu);
    impl_p->close_codes.push_back(info.code);
  };
  impl->server.set_callbacks(std::move(cb));
}

FakeDingTalk::Stream::~Stream() = default;

int FakeDingTalk::Stream::port() const { return impl->server.port(); }
std::size_t FakeDingTalk::Stream::open_connections() const {
  return static_cast<std::size_t>(impl->server.open_connections());
}
std::size_t FakeDingTalk::Stream::accepted_connections() const {
  std::lock_guard g(impl->mu);
  return impl->accepted.size();
}
void FakeDingTalk::Stream::send(std::string text, std::optional<std::size_t> conn) {
  if (auto id = impl->pick(conn)) impl->server.send_text(*id, std::move(text));
}
void FakeDingTalk::Stream::close(std::optional<std::size_t> conn) {
  if (auto id = impl->pick(conn)) impl->server.close(*id);
}
std::vector<int> FakeDingTalk::Stream::client_close_codes() const {
  std::lock_guard g(impl->mu);
  return impl->close_codes;
}
void FakeDingTalk::Stream::drop(std::optional<std::size_t> conn) {
  if (auto id = impl->pick(conn)) impl->server.drop(*id, true);
}

}  // namespace ovra::test
