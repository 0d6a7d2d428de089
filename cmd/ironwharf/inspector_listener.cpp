/*
 * Checks an --inspect address, binds a loopback TCP listener and runs the inspector's HTTP handler
 * on two background threads. One thread serves. The other waits on a stop derived from the run's
 * stop, then closes the server and the listener, which ends the serving. InspectorListener owns
 * that shared State: Close cancels the derived stop and joins the closer before the server thread,
 * and the destructor calls Close.
 */
#include "cmd/ironwharf/inspector_listener.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/addresses.h"
#include "internal/base/format.h"
#include "internal/inspector/server.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"

namespace ironwharf::cli {

using base::Error;
using base::Fail;

namespace {

// A decimal whole number with an optional sign, nothing around it.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // Exactly one leading plus is dropped because from_chars does not take one; "+0" gives 0, while
  // "++1" is refused by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  // from_chars skips no whitespace and fails on overflow, and the end check refuses trailing text,
  // so "40 40", "http" and "99999999999999999999" all give nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "localhost" exactly, or a loopback address literal.
bool OnThisMachine(std::string_view host) { return agent::isLoopback(host); }

}  // namespace

// Kept on the heap so that its address stays fixed while both threads use it through a raw
// pointer.
struct InspectorListener::State {
  std::unique_ptr<net::Listener> listener;
  net::Server server;
  std::string address;
  base::Stop closing;  // fires with the run's stop signal, or on Close
  std::jthread serving;
  std::jthread closer;
};

InspectorListener::InspectorListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

InspectorListener::~InspectorListener() { Close(); }

const std::string& InspectorListener::Address() const { return state_->address; }

void InspectorListener::Close() {
  // Cancelling wakes the closer, whose closing of the server ends Serve, so the serving thread can
  // then be joined. On a second call neither thread is joinable and nothing waits.
  state_->closing.Cancel();
  if (state_->closer.joinable()) state_->closer.join();
  if (state_->serving.joinable()) state_->serving.join();
}

base::Result<std::unique_ptr<InspectorListener>> serveInspector(const base::Stop& stop,
                                                                std::shared_ptr<inspector::Store> store,
                                                                std::string_view value, bool is_default) {
  const std::string quoted = base::Quote(value);
  auto split = net::SplitHostPort(value);
  if (!split) return Fail(Error::Wrap("--inspect " + quoted, split.error()));
  const auto& [host, port_text] = *split;
  // The host is checked before the port, so "devbox:http" reports the host and not the port.
  if (!OnThisMachine(host)) {
    return Fail(Error::New(fmt::format(
        "--inspect {}: the inspector only listens on this machine (127.0.0.1, ::1 or localhost)", quoted)));
  }
  auto port = ParseDecimal(port_text);
  if (!port) return Fail(Error::New(fmt::format("--inspect {}: the port is not a number", quoted)));

  // ListenTCP puts brackets around an IPv6 host itself.
  const int attempts = is_default ? kInspectorPortAttempts : 1;
  std::unique_ptr<net::Listener> listener;
  Error last;
  for (int k = 0; k < attempts && !listener; ++k) {
    // Keeps *port + k from overflowing when the parsed port is near the int64 limit; the walk
    // stops there instead.
    if (*port > std::numeric_limits<int64_t>::max() - k) break;
    auto l = net::ListenTCP(host, std::to_string(*port + k));
    if (l) {
      listener = std::move(*l);
    } else {
      last = l.error();
    }
  }
  // The message names the value as typed, not the last port tried, and carries only the last
  // attempt's error, which is also kept as the cause.
  if (!listener) {
    return Fail(Error::WithCause(
        fmt::format("the inspector cannot listen on {} ({}); choose another address with --inspect, or turn it off "
                    "with --inspect off",
                    value, last.Text()),
        last));
  }

  auto state = std::make_unique<InspectorListener::State>();
  state->listener = std::move(listener);
  // Taken from the bound listener, so port 0 reports the port the system chose.
  state->address = state->listener->Address().text;
  state->server.handler = inspector::Handler(std::move(store));
  state->server.header_timeout = kInspectorHeaderTimeout;
  // A child fires when the run's stop fires, but cancelling it from Close leaves the run's stop
  // untouched.
  state->closing = stop.Child();
  InspectorListener::State* s = state.get();
  // Serve ends with "http: Server closed" once the closer has closed the server.
  s->serving = std::jthread([s] { (void)s->server.Serve(*s->listener); });
  // Closing the listener here also frees the port when Serve has not yet started to accept.
  s->closer = std::jthread([s] {
    s->closing.Wait();
    s->server.Close();
    s->listener->Close();  // also when Serve had not begun: the port is free again at once
  });
  return std::make_unique<InspectorListener>(std::move(state));
}

}  // namespace ironwharf::cli
