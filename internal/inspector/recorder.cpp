/*
 * Records one proxied exchange in two steps. Store::Record saves an in-flight Exchange as soon as
 * the request arrives and hands back a Recorder. The Recorder then copies request body bytes as
 * they are read, through TeeBody, and the response head and body as they are written, through
 * CaptureWriter. Finish builds a fresh Exchange from the arrival copy plus what was captured and
 * puts it in the store, so a stored version is replaced rather than changed. Status, header fields
 * and error sit under the recorder's mutex, since writer calls, SetError and Finish can come from
 * different threads.
 */
#include "internal/inspector/recorder.h"

#include <chrono>

#include "internal/inspector/store.h"
#include "internal/net/target.h"

namespace ironwharf::inspector {

namespace {

std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The request body seen through the recorder: every byte read is copied into the capture.
class TeeBody : public net::Body {
 public:
  TeeBody(std::shared_ptr<net::Body> inner, std::shared_ptr<Capture> capture)
      : inner_(std::move(inner)), capture_(std::move(capture)) {}

  // Bytes are copied only after a successful read and only as many as were returned. An
  // end-of-data or failing read adds nothing, so the capture holds exactly what the proxy
  // consumed.
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = inner_->Read(buf);
    if (n && *n > 0) capture_->write(AsText(buf.first(*n)));
    return n;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<net::Body> inner_;
  std::shared_ptr<Capture> capture_;
};

}  // namespace

// The response writer seen through the recorder.
class CaptureWriter : public net::ResponseWriter {
 public:
  CaptureWriter(net::ResponseWriter& inner, std::shared_ptr<Recorder> rec)
      : inner_(inner), rec_(std::move(rec)) {}

  base::HeaderMap& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    // Informational answers other than 101 go ahead of the final one and are not recorded.
    if (status >= 200 || status == 101) rec_->setHeader(status, inner_.Header());
    inner_.WriteHeader(status);
  }

  base::Result<size_t> Write(std::span<const std::byte> data) override {
    // A body written without a status implies 200, and setHeader ignores this when a status is
    // already held. The capture is written before the bytes are passed on, so data is recorded
    // even when the inner write then fails.
    rec_->setHeader(200, inner_.Header());
    rec_->resp_->write(AsText(data));
    return inner_.Write(data);
  }

  net::ResponseWriter* Unwrap() override { return &inner_; }

 private:
  net::ResponseWriter& inner_;
  std::shared_ptr<Recorder> rec_;
};

std::shared_ptr<Recorder> Store::Record(const std::string& tunnel, const net::Request& req,
                                        const std::string& replay_of) {
  Exchange ex;
  ex.id = newID();
  ex.tunnel = tunnel;
  ex.replay_of = replay_of;
  ex.started = std::chrono::system_clock::now();
  // This monotonic reading is kept next to the wall-clock start, and the duration is measured from
  // it, so wall-clock changes do not affect it.
  base::TimePoint mono = base::Now();
  ex.method = req.method;
  ex.url = RequestURL(req);
  ex.host = req.host;
  ex.proto = req.proto;
  ex.remote = ForwardedFor(req.header);
  ex.upgraded = !req.header.Get("Upgrade").empty();
  ex.request_header = req.header;
  // Shared as const, so the store and the recorder read the same arrival snapshot without copying
  // it.
  auto in_flight = std::make_shared<const Exchange>(std::move(ex));
  auto rec = std::make_shared<Recorder>(Recorder::Private{}, shared_from_this(), in_flight, mono);
  put(std::move(in_flight));
  return rec;
}

Recorder::Recorder(Private, std::shared_ptr<Store> store, std::shared_ptr<const Exchange> ex,
                   base::TimePoint started)
    : store_(std::move(store)), ex_(std::move(ex)), started_(started) {}

std::shared_ptr<net::Body> Recorder::Body(std::shared_ptr<net::Body> body) {
  if (net::Body::IsEmpty(body)) return body;
  // The tee shares req_ with the recorder, so Finish sees the copied bytes even after the wrapper
  // is gone.
  return std::make_shared<TeeBody>(std::move(body), req_);
}

std::unique_ptr<net::ResponseWriter> Recorder::Writer(net::ResponseWriter& w) {
  return std::make_unique<CaptureWriter>(w, shared_from_this());
}

void Recorder::SetError(std::string text) {
  std::lock_guard lock(mu_);
  err_ = std::move(text);
}

void Recorder::setHeader(int code, const base::HeaderMap& header) {
  std::lock_guard lock(mu_);
  if (header_) return;
  status_ = code;
  header_ = header;
}

void Recorder::Finish(int status) {
  auto ex = std::make_shared<Exchange>(*ex_);
  {
    std::lock_guard lock(mu_);
    // A status recorded through the writer beats the one given here; the given one is used only
    // when nothing went through the writer.
    ex->status = header_ ? status_ : status;
    ex->response_header = std::move(header_);  // stays set, so later heads are still ignored
    ex->error = err_;
  }
  // An upgrade request that ends with no status at all, such as a connection taken over directly,
  // is recorded as 101.
  if (ex->status == 0 && ex->upgraded) ex->status = 101;
  ex->done = true;
  ex->duration_ms = DurationMS(base::Now() - started_);
  ex->request_body = req_->body();
  ex->response_body = resp_->body();
  store_->put(std::move(ex));
}

double DurationMS(base::Duration elapsed) {
  // The value is cut to whole microseconds before dividing: 1234567800 ns gives 1234567 us, which
  // is 1234.567 ms, and 999 ns gives 0.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return static_cast<double>(us) / 1000.0;
}

std::string RequestURL(const net::Request& r) {
  if (r.target == "*") return "*";  // the parsed form of "*" has no path of its own
  return net::RequestURI(r.url);
}

std::string ForwardedFor(const base::HeaderMap& h) {
  const auto* values = h.Values("X-Forwarded-For");
  if (!values || values->empty()) return "";
  std::string_view first = values->front();
  first = first.substr(0, first.find(','));
  return std::string(base::TrimSpace(first));
}

}  // namespace ironwharf::inspector
