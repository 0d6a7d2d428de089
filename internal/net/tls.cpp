#include "internal/net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace ironwharf::net {

using base::Kind;

namespace {

// How long Close waits to hand the close-notify alert to a peer that is not reading.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(1);
// A time long ago: a deadline set to it fails every waiting operation at once.
const TimePoint kLongAgo{std::chrono::nanoseconds(1)};

// The reasons OpenSSL queued for the calling thread, oldest first; clears the queue.
std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += reason ? reason : fmt::format("error {:#x}", e);
  }
  return out.empty() ? "internal error" : out;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Offers http/1.1 to clients that ask for it, and nothing else.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHTTP11, sizeof kHTTP11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A TLS stream over any byte stream. OpenSSL talks to two memory buffers; the bytes move between
// them and the underlying stream with no lock held, so a read that waits for the peer never
// blocks a write on another thread. One mutex guards the SSL object; the `reading_` and
// `writing_` flags let only one thread read from, and one write to, the underlying stream, and
// the encrypted output leaves in the order it was made.
class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);  // empty means "wait for more", not end of stream
    SSL_set_bio(ssl_, rbio_, wbio_);
    inbuf_.resize(32 * 1024);
  }
  ~TlsConn() override {
    Close();
    SSL_free(ssl_);
  }

  Error Handshake(const base::Stop& stop) {
    auto reg = stop.OnStop([this] { raw_->SetDeadline(kLongAgo); });
    Error err = RunHandshake();
    reg.Reset();
    if (stop.Stopped()) {
      Error cause = stop.Cause();
      return Error::Wrap("tls handshake", cause, cause.Is(Kind::Timeout) ? Kind::Timeout : Kind::Canceled);
    }
    if (!err) {
      std::lock_guard lock(mu_);
      handshake_done_ = true;
    }
    return err;
  }

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !reading_ || closed_; });
    if (closed_) return base::Fail(ClosedError());
    reading_ = true;
    ++active_;
    struct Leave {
      TlsConn* c;
      std::unique_lock<std::mutex>& l;
      ~Leave() {
        if (!l.owns_lock()) l.lock();
        c->reading_ = false;
        --c->active_;
        c->cv_.notify_all();
      }
    } leave{this, lock};
    for (;;) {
      if (closed_) return base::Fail(ClosedError());
      size_t got = 0;
      ERR_clear_error();
      int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      if (Error w = FlushUntil(lock, TakeOutput()); w && rc == 1) return base::Fail(w);
      if (rc == 1) return got;
      if (e == SSL_ERROR_ZERO_RETURN) return base::Fail(Error::EndOfData());
      if (e != SSL_ERROR_WANT_READ) return base::Fail(Error::New("tls: " + SslErrors()));
      if (Error fill = Fill(lock)) return base::Fail(fill);
    }
  }

  Result<size_t> Write(std::span<const std::byte> buf) override {
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(ClosedError());
    if (write_err_) return base::Fail(write_err_);
    if (buf.empty()) return 0;
    ++active_;
    struct Leave {
      TlsConn* c;
      std::unique_lock<std::mutex>& l;
      ~Leave() {
        if (!l.owns_lock()) l.lock();
        --c->active_;
        c->cv_.notify_all();
      }
    } leave{this, lock};
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, buf.data(), buf.size(), &written) != 1 || written != buf.size()) {
      write_err_ = Error::New("tls: " + SslErrors());
      return base::Fail(write_err_);
    }
    if (Error w = FlushUntil(lock, TakeOutput())) return base::Fail(w);
    return buf.size();
  }

  Error Close() override {
    bool notify = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      if (handshake_done_ && !writing_ && !write_err_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        TakeOutput();
        if (!out_.empty()) {
          notify = true;
          writing_ = true;
          sending_.swap(out_);
          out_.clear();
        }
      }
    }
    cv_.notify_all();
    if (notify) {
      raw_->SetWriteDeadline(base::Now() + kCloseNotifyTimeout);
      (void)raw_->Write(std::as_bytes(std::span(sending_.data(), sending_.size())));
    }
    raw_->Close();
    std::unique_lock lock(mu_);
    if (notify) writing_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return active_ == 0 && !writing_; });
    return {};
  }

  // Sends the close-notify alert: the peer reads a clean end, and this side may still read.
  Error CloseWrite() override {
    std::unique_lock lock(mu_);
    if (closed_) return ClosedError();
    ERR_clear_error();
    SSL_shutdown(ssl_);
    uint64_t target = TakeOutput();
    ++active_;
    Error err = FlushUntil(lock, target);
    --active_;
    cv_.notify_all();
    return err;
  }

  void SetReadDeadline(TimePoint t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { raw_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return raw_->LocalAddr(); }
  Addr RemoteAddr() const override { return raw_->RemoteAddr(); }

  std::string NegotiatedProtocol() {
    std::lock_guard lock(mu_);
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

 private:
  Error RunHandshake() {
    std::unique_lock lock(mu_);
    for (;;) {
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      uint64_t target = TakeOutput();
      Error w = FlushUntil(lock, target);
      if (rc == 1) return w;
      if (e == SSL_ERROR_WANT_READ) {
        if (Error fill = Fill(lock)) {
          if (fill.Is(Kind::EndOfData)) return Error::New("tls handshake: EOF", Kind::UnexpectedEnd);
          return Error::Wrap("tls handshake", fill);
        }
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Error::New(fmt::format("tls: failed to verify certificate: {}",
                                      X509_verify_cert_error_string(verify)));
      }
      if (w) return Error::Wrap("tls handshake", w);
      return Error::New("tls handshake: " + SslErrors());
    }
  }

  // Reads once from the underlying stream into OpenSSL's input buffer. Called with the lock
  // held and the reading role taken; the lock is released while waiting for the peer.
  Error Fill(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    auto n = raw_->Read(inbuf_);
    lock.lock();
    if (!n) {
      if (closed_) return ClosedError();
      if (n.error().Is(Kind::EndOfData) && (SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0)) {
        return Error::UnexpectedEnd();
      }
      return n.error();
    }
    BIO_write(rbio_, inbuf_.data(), static_cast<int>(*n));
    return {};
  }

  // Moves what OpenSSL produced into the output queue; gives the count that must be sent for it,
  // or 0 when this call found nothing new (so a reader never waits for a writer's bytes).
  uint64_t TakeOutput() {
    size_t pending = BIO_ctrl_pending(wbio_);
    if (pending > 0) {
      size_t old = out_.size();
      out_.resize(old + pending);
      int r = BIO_read(wbio_, out_.data() + old, static_cast<int>(pending));
      out_.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
      if (r <= 0) return 0;
      produced_ += static_cast<uint64_t>(r);
      return produced_;
    }
    return 0;
  }

  // Sends queued output until `target` bytes in all have left, or fails. Whoever takes the
  // writing role sends everything queued so far, its own bytes and others'.
  Error FlushUntil(std::unique_lock<std::mutex>& lock, uint64_t target) {
    while (sent_ < target) {
      if (write_err_) return write_err_;
      if (closed_) return ClosedError();
      if (writing_) {
        cv_.wait(lock);
        continue;
      }
      writing_ = true;
      sending_.swap(out_);
      out_.clear();
      size_t n = sending_.size();
      lock.unlock();
      auto r = raw_->Write(std::as_bytes(std::span(sending_.data(), n)));
      lock.lock();
      writing_ = false;
      sending_.clear();
      if (!r) {
        write_err_ = closed_ ? ClosedError() : r.error();
      } else {
        sent_ += n;
      }
      cv_.notify_all();
    }
    return {};
  }

  std::unique_ptr<Conn> raw_;
  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::vector<std::byte> inbuf_;  // used only by the thread in the reading role

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool handshake_done_ = false;
  bool reading_ = false;
  bool writing_ = false;
  int active_ = 0;
  std::string out_;      // encrypted bytes waiting to be sent
  std::string sending_;  // the bytes the writing role is sending now
  uint64_t produced_ = 0;
  uint64_t sent_ = 0;
  Error write_err_;  // a failed write leaves the record stream broken for good
};

// Client contexts are costly to make (the trust store is loaded), so they are shared by their
// settings.
Result<std::shared_ptr<SSL_CTX>> ClientContext(bool insecure, const std::string& ca_file) {
  static std::mutex mu;
  static std::map<std::pair<bool, std::string>, std::shared_ptr<SSL_CTX>> cache;
  std::lock_guard lock(mu);
  auto key = std::make_pair(insecure, ca_file);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(Error::New("tls: " + SslErrors()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (!insecure) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx.get());
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
      return base::Fail(Error::New(fmt::format("tls: load CA file {}: {}", ca_file, SslErrors())));
    }
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  cache.emplace(key, ctx);
  return ctx;
}

std::string EncodeALPN(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

}  // namespace

struct TLSServerConfig {
  CtxPtr ctx;
};

Result<std::unique_ptr<Conn>> ClientTLS(std::unique_ptr<Conn> raw, const TLSClientOptions& opts,
                                        const base::Stop& stop) {
  auto ctx = ClientContext(opts.insecure_skip_verify, opts.ca_file);
  if (!ctx) return base::Fail(ctx.error());
  SSL* ssl = SSL_new(ctx->get());
  if (!ssl) return base::Fail(Error::New("tls: " + SslErrors()));
  const std::string& name = opts.server_name;
  if (!name.empty() && !IsIPLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!opts.insecure_skip_verify) {
    if (name.empty()) {
      SSL_free(ssl);
      return base::Fail(Error::New("tls: either server_name or insecure_skip_verify must be set"));
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = IsIPLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) {
      SSL_free(ssl);
      return base::Fail(Error::New(fmt::format("tls: bad server name {}", name)));
    }
  }
  if (std::string wire = EncodeALPN(opts.alpn); !wire.empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_connect_state(ssl);
  auto conn = std::make_unique<TlsConn>(std::move(raw), ssl);
  if (Error err = conn->Handshake(stop)) return base::Fail(err);
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::shared_ptr<TLSServerConfig>> LoadTLSServerConfig(const std::string& cert_pem_file,
                                                             const std::string& key_pem_file) {
  auto cfg = std::make_shared<TLSServerConfig>();
  cfg->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = cfg->ctx.get();
  if (!ctx) return base::Fail(Error::New("tls: " + SslErrors()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_pem_file.c_str()) != 1) {
    return base::Fail(Error::New(fmt::format("tls: load certificate {}: {}", cert_pem_file, SslErrors())));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_pem_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Fail(Error::New(fmt::format("tls: load key {}: {}", key_pem_file, SslErrors())));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return base::Fail(Error::New("tls: private key does not match public key"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  return cfg;
}

Result<std::unique_ptr<Conn>> ServerTLS(std::unique_ptr<Conn> raw,
                                        std::shared_ptr<TLSServerConfig> config,
                                        const base::Stop& stop) {
  SSL* ssl = SSL_new(config->ctx.get());
  if (!ssl) return base::Fail(Error::New("tls: " + SslErrors()));
  SSL_set_accept_state(ssl);
  auto conn = std::make_unique<TlsConn>(std::move(raw), ssl);
  if (Error err = conn->Handshake(stop)) return base::Fail(err);
  return std::unique_ptr<Conn>(std::move(conn));
}

namespace {

class TlsListener final : public Listener {
 public:
  TlsListener(std::unique_ptr<Listener> inner, std::shared_ptr<TLSServerConfig> config, base::Duration timeout)
      : inner_(std::move(inner)), config_(std::move(config)), timeout_(timeout) {}
  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      auto raw = inner_->Accept();
      if (!raw) return raw;
      auto c = ServerTLS(std::move(*raw), config_, stop_.WithTimeout(timeout_));
      if (c) return c;
      if (stop_.Stopped()) return base::Fail(ClosedError());
    }
  }
  Error Close() override {
    stop_.Cancel(ClosedError());
    return inner_->Close();
  }
  Addr Address() const override { return inner_->Address(); }

 private:
  std::unique_ptr<Listener> inner_;
  std::shared_ptr<TLSServerConfig> config_;
  base::Duration timeout_;
  base::Stop stop_;
};

}  // namespace

std::unique_ptr<Listener> TLSListener(std::unique_ptr<Listener> inner, std::shared_ptr<TLSServerConfig> config,
                                      base::Duration handshake_timeout) {
  return std::make_unique<TlsListener>(std::move(inner), std::move(config), handshake_timeout);
}

std::string NegotiatedProtocol(Conn& c) {
  auto* t = dynamic_cast<TlsConn*>(&c);
  return t ? t->NegotiatedProtocol() : std::string();
}

}  // namespace ironwharf::net
