// TLS over any byte stream, with OpenSSL: the client side verifies the peer's certificate
// and host name against the system's trust store unless told not to.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/stop.h"
#include "internal/net/conn.h"

namespace ironwharf::net {

struct TLSClientOptions {
  std::string server_name;       // SNI and the name checked against the certificate
  bool insecure_skip_verify = false;
  std::string ca_file;           // extra trust anchors (PEM), for tests with self-made certificates
  std::vector<std::string> alpn; // e.g. {"http/1.1"}; empty: none offered
};

// Runs the client handshake on an established connection; the handshake ends with the stop
// signal. The returned stream owns `raw`.
Result<std::unique_ptr<Conn>> ClientTLS(std::unique_ptr<Conn> raw, const TLSClientOptions& opts,
                                        const base::Stop& stop);

// Server side, for tests and the stand-in tunnel server: certificate and key in PEM files.
struct TLSServerConfig;
Result<std::shared_ptr<TLSServerConfig>> LoadTLSServerConfig(const std::string& cert_pem_file,
                                                             const std::string& key_pem_file);
Result<std::unique_ptr<Conn>> ServerTLS(std::unique_ptr<Conn> raw,
                                        std::shared_ptr<TLSServerConfig> config,
                                        const base::Stop& stop);

// A listener whose connections are TLS streams: Accept runs the server handshake (bounded by
// handshake_timeout) and skips clients that fail it. For tests and the stand-in tunnel server.
std::unique_ptr<Listener> TLSListener(std::unique_ptr<Listener> inner, std::shared_ptr<TLSServerConfig> config,
                                      base::Duration handshake_timeout = std::chrono::seconds(10));

// The protocol that ALPN settled on for a TLS stream made here; empty when none (or not TLS).
std::string NegotiatedProtocol(Conn& c);

}  // namespace ironwharf::net
