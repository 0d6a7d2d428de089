// The request inspector's listener: checks the --inspect address (this machine only), listens
// (walking on from the default port when it is busy), serves the inspector's HTTP interface in
// the background, and closes at once when the run stops.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stop.h"
#include "internal/inspector/store.h"

namespace ironwharf::cli {

// The time a client has to send a request's header fields.
inline constexpr base::Duration kInspectorHeaderTimeout = std::chrono::seconds(10);
// Ports tried from the default address on: 4040 to 4049.
inline constexpr int kInspectorPortAttempts = 10;

class InspectorListener {
 public:
  struct State;
  explicit InspectorListener(std::unique_ptr<State> state);
  ~InspectorListener();  // closes
  InspectorListener(const InspectorListener&) = delete;
  InspectorListener& operator=(const InspectorListener&) = delete;

  // Host and port as bound: "127.0.0.1:4041", "[::1]:4040".
  const std::string& Address() const;
  // Closes the listener and every open connection at once and waits for the serving threads.
  // Happens by itself when the run's stop signal fires; idempotent.
  void Close();

 private:
  std::unique_ptr<State> state_;
};

// Listens on `value` ("host:port", "[v6]:port") and serves the inspector for `store` until
// `stop` fires or the listener is closed. Only with `is_default` set are the nine ports after
// a busy one tried as well.
base::Result<std::unique_ptr<InspectorListener>> serveInspector(const base::Stop& stop,
                                                                std::shared_ptr<inspector::Store> store,
                                                                std::string_view value, bool is_default);

}  // namespace ironwharf::cli
