// The recorder follows one proxied request: it records the request when it arrives, copies
// the request body as the proxy reads it and the response as the proxy writes it, and stores
// the finished exchange. Feed it through the body and writer it gives in place of the
// request's own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/header.h"
#include "internal/inspector/capture.h"
#include "internal/inspector/exchange.h"
#include "internal/net/http.h"

namespace ironwharf::inspector {

class Store;

class Recorder : public std::enable_shared_from_this<Recorder> {
  struct Private {};

 public:
  Recorder(Private, std::shared_ptr<Store> store, std::shared_ptr<const Exchange> ex, base::TimePoint started);

  // The body to use in place of the request's: an absent or empty body unchanged, any other
  // wrapped so that what is read from it is copied.
  std::shared_ptr<net::Body> Body(std::shared_ptr<net::Body> body);
  // The response writer to use in place of w, which records the status, the header fields and
  // the body. w must outlive the writer given back.
  std::unique_ptr<net::ResponseWriter> Writer(net::ResponseWriter& w);
  // Why the request failed; a later text replaces an earlier one.
  void SetError(std::string text);
  // Stores the finished exchange. status: what the serving code saw (0 when nothing), taken
  // when nothing went through the writer.
  void Finish(int status);

  // The exchange as recorded at arrival.
  const Exchange& Arrival() const { return *ex_; }

 private:
  friend class Store;
  friend class CaptureWriter;

  // First status wins: records the code and a copy of the header fields unless a status has
  // already been recorded.
  void setHeader(int code, const base::HeaderMap& header);

  const std::shared_ptr<Store> store_;
  const std::shared_ptr<const Exchange> ex_;  // the one the store holds while the request runs
  const base::TimePoint started_;  // monotonic reading taken with ex_->started
  const std::shared_ptr<Capture> req_ = std::make_shared<Capture>();
  const std::shared_ptr<Capture> resp_ = std::make_shared<Capture>();

  std::mutex mu_;
  int status_ = 0;
  std::optional<base::HeaderMap> header_;
  std::string err_;
};

// The elapsed time in milliseconds, counted in whole microseconds.
double DurationMS(base::Duration elapsed);

// The request target as recorded: the escaped path ("/" when empty) and, when the target had
// a "?", the "?" and the raw query.
std::string RequestURL(const net::Request& r);

// The visitor's address: the first entry of the first X-Forwarded-For value, trimmed.
std::string ForwardedFor(const base::HeaderMap& h);

}  // namespace ironwharf::inspector
