// The network edge of the bot client: the shared WebSocket transport of the
// common library, and the media GET with failures in this library's terms.
#pragma once

#include <chrono>
#include <string>

#include "common/ws.hpp"

namespace ovra::wecom {

using ws::add_trusted_ca_file;
using ws::HttpResponse;
using ws::make_ws_transport;
using ws::ReadResult;
using ws::TransportSettings;
using ws::WsTransport;

// ws::http_get whose failures are WeComError: kind timeout for the
// time-out, http for an error status.
net::awaitable<HttpResponse> http_get(std::string url, std::chrono::milliseconds timeout);

}  // namespace ovra::wecom
