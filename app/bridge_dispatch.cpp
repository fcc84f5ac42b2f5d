/*
 * Turns one request text into exactly one outcome, success with compact JSON or failure with a
 * message. The dispatcher reserves a slot in an atomic counter, starts a thread for the call and
 * gives the slot back when it ends. Parsing happens on that thread, so a malformed request also
 * takes a slot and is reported through the deliverer.
 */
#include "app/bridge_dispatch.hpp"

#include <memory>
#include <thread>

#include "common/log.hpp"

namespace ovra::app {

void start_detached_thread(std::function<void()> job) { std::thread(std::move(job)).detach(); }

void run_bridge_request(const Bridge& bridge, const std::string& request, const Deliver& deliver) {
  bool ok = false;
  std::string payload;
  try {
    auto parsed = json::parse(request);
    if (!parsed || !parsed->is_object()) throw std::invalid_argument("malformed bridge request");
    const Json* op = json::find(*parsed, "op");
    const Json* args = json::find(*parsed, "args");
    if (op == nullptr || !op->is_string()) throw std::invalid_argument("malformed bridge request");
    std::vector<Json> list;
    if (args != nullptr && args->is_array())
      for (const auto& a : *args) list.push_back(a);
    payload = json::dump_compact(bridge.call(op->get<std::string>(), std::move(list)));
    ok = true;
  } catch (const std::exception& e) {
    payload = e.what();
  } catch (...) {
    payload = "unknown error";
  }
  deliver(ok, std::move(payload));
}

void BridgeDispatcher::dispatch(std::string request, Deliver deliver) {
  // fetch_add returns the count before this call: the 64th caller sees 63 and runs, the 65th sees
  // 64, returns its slot and is refused. Reserving before checking keeps two simultaneous callers
  // from both taking the last slot.
  if (in_flight_.fetch_add(1) >= kMaxCallsInFlight) {
    in_flight_.fetch_sub(1);
    log::warning("[Nuvrel] bridge call refused: {} calls already running", kMaxCallsInFlight);
    deliver(false, "too many bridge calls at once");
    return;
  }
  // Shared so that the deliverer is still here when the thread cannot start.
  struct Call {
    std::string request;
    Deliver deliver;
  };
  auto call = std::make_shared<Call>(Call{std::move(request), std::move(deliver)});
  try {
    // The job captures this, so the dispatcher and its bridge must outlive every running call.
    start_([this, call] {
      run_bridge_request(bridge_, call->request, call->deliver);
      in_flight_.fetch_sub(1);
    });
  } catch (const std::exception& e) {
    in_flight_.fetch_sub(1);
    log::error("[Nuvrel] bridge call not started: {}", e.what());
    call->deliver(false, std::string("cannot start the bridge call: ") + e.what());
  }
}

}  // namespace ovra::app
