// The server's response writer: framing (a declared length, chunks, or the end of the
// connection), HEAD, informational answers, flushing, take-over and abort.
#include <charconv>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/net/server_conn.h"

namespace ironwharf::net::server_detail {

using base::Kind;

namespace {

// Up to this much of the body is held back before the header goes out, so that a short answer
// that ends within it is sent with a Content-Length instead of in chunks.
constexpr size_t kHoldBack = 2048;
// Output is sent when this much has gathered (or on Flush and at the end).
constexpr size_t kSendThreshold = 32 * 1024;

Error HijackedError() { return Error::New("http: connection has been hijacked"); }
Error AbortedError() { return Error::New("http: the answer was aborted", Kind::Closed); }
Error EndedError() { return Error::New("http: write after the answer ended", Kind::Closed); }
Error BodyNotAllowedError() {
  return Error::New("http: request method or response status code does not allow body");
}
Error ContentLengthError() { return Error::New("http: wrote more than the declared Content-Length"); }

bool ParseLength(std::string_view v, int64_t& out) {
  v = base::TrimSpace(v);
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size() && out >= 0;
}

}  // namespace

ServerWriter::ServerWriter(ServerConn& sc, const Request& req, bool expect_continue, RequestBody* body)
    : sc_(sc),
      method_(req.method),
      proto_minor_(req.proto_minor),
      request_close_(req.close),
      expect_continue_(expect_continue),
      body_(body) {}

bool ServerWriter::BodyAllowed() const {
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

void ServerWriter::WriteHeader(int status) {
  if (hijacked_) {
    sc_.Log("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (aborted_) return;
  if (status < 100 || status > 999) {
    sc_.Log(fmt::format("http: invalid WriteHeader code {}", status));
    return;
  }
  if (wrote_header_) {
    sc_.Log("http: superfluous response.WriteHeader call");
    return;
  }
  if (status >= 100 && status < 200 && status != 101) {
    // An informational answer goes out at once; the final one follows later.
    if (proto_minor_ < 1) return;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
    wire::AppendFields(head, header_);
    head += "\r\n";
    if (Error e = sc_.WriteLocked(head)) failed_ = e;
    return;
  }
  wrote_header_ = true;
  status_ = status;
  sent_header_ = header_;
  if (const auto* cl = sent_header_.Values("Content-Length")) {
    int64_t n = 0;
    if (cl->size() == 1 && ParseLength((*cl)[0], n)) {
      declared_ = n;
    } else {
      sc_.Log(fmt::format("http: invalid Content-Length of {}", base::Quote((*cl)[0])));
      sent_header_.Del("Content-Length");
    }
  }
}

Result<size_t> ServerWriter::Write(std::span<const std::byte> data) {
  if (hijacked_) {
    sc_.Log("http: response.Write on hijacked connection");
    return base::Fail(HijackedError());
  }
  if (aborted_) return base::Fail(AbortedError());
  if (ended_) return base::Fail(EndedError());
  if (failed_) return base::Fail(failed_);
  if (!wrote_header_) WriteHeader(200);
  if (data.empty()) return 0;
  if (!BodyAllowed()) return base::Fail(BodyNotAllowedError());
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return base::Fail(ContentLengthError());
  }
  written_ += static_cast<int64_t>(data.size());
  if (!committed_) {
    if (pre_.size() + data.size() <= kHoldBack) {
      pre_.append(reinterpret_cast<const char*>(data.data()), data.size());
      return data.size();
    }
    Commit(false);
  }
  AppendBody(data);
  if (failed_) return base::Fail(failed_);
  return data.size();
}

// Puts the head into the output, with the framing decided now, followed by any held-back body.
void ServerWriter::Commit(bool final) {
  committed_ = true;
  sc_.MarkAnswerBegun();
  base::HeaderMap& h = sent_header_;
  const bool head_request = method_ == "HEAD";
  h.Del("Transfer-Encoding");  // the framing is ours to choose
  if (status_ == 204 || (status_ >= 100 && status_ < 200)) {
    h.Del("Content-Length");
    declared_ = -1;
  }
  bodyless_ = head_request || !BodyAllowed();
  if (BodyAllowed() && declared_ < 0) {
    if (final && !flushed_ && (!head_request || written_ > 0)) {
      // The whole answer is known: send its length.
      declared_ = written_;
      h.Set("Content-Length", std::to_string(written_));
    } else if (!head_request) {
      if (proto_minor_ >= 1) {
        chunked_ = true;
      } else {
        close_after_ = true;  // HTTP/1.0: the end of the connection ends the body
      }
    }
  }
  if (status_ == 101) close_after_ = true;  // unless the handler takes the connection over
  if (h.HasToken("Connection", "close")) close_after_ = true;
  if (request_close_) close_after_ = true;
  if (close_after_ && status_ != 101) {
    if (!h.HasToken("Connection", "close")) h.Set("Connection", "close");
  } else if (proto_minor_ == 0 && !close_after_) {
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Set("Date", HTTPDate());

  std::string_view reason = StatusText(status_);
  const std::string code = std::to_string(status_);
  out_ += "HTTP/1.1 ";
  out_ += code;
  out_ += ' ';
  if (reason.empty()) out_ += "status code " + code;
  out_ += reason;
  out_ += "\r\n";
  if (chunked_) out_ += "Transfer-Encoding: chunked\r\n";
  wire::AppendFields(out_, h);
  out_ += "\r\n";
  if (!pre_.empty()) {
    std::string held;
    held.swap(pre_);
    AppendBody(std::as_bytes(std::span(held.data(), held.size())));
  }
}

void ServerWriter::AppendBody(std::span<const std::byte> data) {
  if (bodyless_ || data.empty()) return;
  if (chunked_) {
    out_ += fmt::format("{:x}\r\n", data.size());
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    out_ += "\r\n";
  } else if (out_.empty() && data.size() >= kSendThreshold / 2) {
    // A large piece with nothing queued goes straight out, without a copy.
    if (Error e = sc_.WriteLocked(data)) {
      failed_ = e;
      close_after_ = true;
    }
    return;
  } else {
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  if (out_.size() >= kSendThreshold) Send();
}

Error ServerWriter::Send() {
  if (failed_) return failed_;
  if (out_.empty()) return {};
  Error e = sc_.WriteLocked(out_);
  out_.clear();
  if (e) {
    failed_ = e;
    close_after_ = true;
  }
  return e;
}

Error ServerWriter::Flush() {
  if (hijacked_) return HijackedError();
  if (aborted_) return AbortedError();
  if (ended_) return {};  // all of it went out
  if (failed_) return failed_;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) Commit(false);
  flushed_ = true;
  return Send();
}

Result<std::unique_ptr<Conn>> ServerWriter::Hijack() {
  if (hijacked_) return base::Fail(HijackedError());
  if (aborted_) return base::Fail(AbortedError());
  if (ended_) return base::Fail(EndedError());
  if (wrote_header_ && !committed_) Commit(false);
  if (Error e = Send()) return base::Fail(e);
  sc_.StopWatch();
  hijacked_ = true;
  sc_.MarkHijacked();
  return std::unique_ptr<Conn>(new PrefixedConn(sc_.shared_conn(), sc_.reader().TakeBuffered()));
}

void ServerWriter::Abort() {
  if (aborted_ || hijacked_) return;
  aborted_ = true;
  close_after_ = true;
  sc_.conn().Close();
}

bool ServerWriter::End() {
  if (hijacked_ || aborted_ || ended_) return false;
  // While the body may still be read, the server decides after the handler whether the
  // connection can go on, and the answer's Connection field depends on that.
  if (body_ && !body_->Finished()) return false;
  Finish();
  return !failed_;
}

void ServerWriter::Finish() {
  if (hijacked_ || aborted_ || ended_) return;
  ended_ = true;
  if (!wrote_header_) WriteHeader(200);
  if (!committed_) Commit(true);
  if (chunked_ && !failed_) out_ += "0\r\n\r\n";
  Send();
  if (!bodyless_ && declared_ >= 0 && written_ < declared_) {
    // The client waits for bytes that will never come: only the end of the connection tells it.
    close_after_ = true;
  }
}

}  // namespace ironwharf::net::server_detail
