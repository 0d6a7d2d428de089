/*
 * Implements both ends of the opening handshake using OpenSSL for randomness, SHA-1 and base64. On
 * the client side, NewKey makes the key that is sent, and CheckUpgradeResponse recomputes
 * AcceptValue from that key to judge the server's answer. On the server side, AcceptUpgrade
 * validates the request, answers with the same AcceptValue, and hands on the connection together
 * with bytes already read as a WebSocket. Refusals go through WriteResponse, so the peer gets a
 * complete HTTP answer before the error is returned.
 */
#include "internal/transport/ws_handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "internal/base/format.h"

namespace ironwharf::transport::ws {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Both sides append this fixed text to the key before hashing. A different text on either side
// makes every accept check fail.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, hence the +1;
  // the returned length drops the NUL. 16 bytes give 24 characters, and a 20-byte SHA-1 digest
  // gives 28.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Decoded size of a standard base64 text, or -1 when it is not one.
int Base64DecodedSize(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return -1;
  std::string out(s.size(), '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (len < 0) return -1;
  // EVP_DecodeBlock counts padding as zero bytes. A 24-character key ending in "==" therefore
  // decodes to 18 and is reported here as 16.
  if (s.ends_with("==")) return len - 2;
  if (s.ends_with("=")) return len - 1;
  return len;
}

}  // namespace

Result<std::string> NewKey() {
  unsigned char raw[16];
  // RAND_bytes signals success only with 1. Any other result becomes an error instead of a key.
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error::New("failed to generate WebSocket key"));
  return Base64(raw, sizeof raw);
}

std::string AcceptValue(std::string_view key) {
  std::string in(key);
  in.append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return Base64(digest, len);
}

// Each field value is split on commas into entries, and each entry on semicolons into a name and
// parameters, all trimmed. Parameters stay raw text such as client_max_window_bits=15. Empty
// entries and parameters are dropped, so "a, ,b;" gives two entries.
std::vector<Extension> ParseExtensions(const base::HeaderMap& header) {
  std::vector<Extension> out;
  const auto* values = header.Values("Sec-WebSocket-Extensions");
  if (!values) return out;
  for (const std::string& value : *values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      item = base::TrimSpace(item);
      if (item.empty()) continue;
      Extension ext;
      size_t semi = item.find(';');
      ext.name = std::string(base::TrimSpace(item.substr(0, semi)));
      while (semi != std::string_view::npos) {
        item = item.substr(semi + 1);
        semi = item.find(';');
        std::string_view p = base::TrimSpace(item.substr(0, semi));
        if (!p.empty()) ext.params.emplace_back(p);
      }
      out.push_back(std::move(ext));
    }
  }
  return out;
}

std::string FormatExtensions(const std::vector<Extension>& exts) {
  std::string out = "[";
  for (size_t i = 0; i < exts.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{{name:{} params:[{}]}}", exts[i].name, fmt::join(exts[i].params, " "));
  }
  out += ']';
  return out;
}

Error CheckUpgradeResponse(const ResponseHead& resp, std::string_view key) {
  // The status is checked first, so a 401 or 404 reports its code rather than the upgrade fields
  // such an answer lacks.
  if (resp.status != 101) {
    return Error::New(fmt::format("expected handshake response status code 101 but got {}", resp.status));
  }
  if (!resp.header.HasToken("Connection", "Upgrade")) {
    return Error::New(fmt::format("WebSocket protocol violation: Connection header {} does not contain Upgrade",
                                  base::Quote(resp.header.Get("Connection"))));
  }
  if (!resp.header.HasToken("Upgrade", "websocket")) {
    return Error::New(fmt::format("WebSocket protocol violation: Upgrade header {} does not contain websocket",
                                  base::Quote(resp.header.Get("Upgrade"))));
  }
  std::string accept = resp.header.Get("Sec-WebSocket-Accept");
  // A missing field reads as empty and so never matches.
  if (accept != AcceptValue(key)) {
    return Error::New(fmt::format("WebSocket protocol violation: invalid Sec-WebSocket-Accept {}, key {}",
                                  base::Quote(accept), base::Quote(key)));
  }
  std::string proto = resp.header.Get("Sec-WebSocket-Protocol");
  // Any non-empty value fails; an absent field reads as empty and passes.
  if (!proto.empty()) {
    return Error::New(fmt::format("WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: {}",
                                  base::Quote(proto)));
  }
  auto exts = ParseExtensions(resp.header);
  if (!exts.empty()) {
    return Error::New(fmt::format("WebSocket protcol violation: unsupported extensions from server: {}",
                                  FormatExtensions(exts)));
  }
  return {};
}

Error WriteResponse(net::Conn& c, int status, base::HeaderMap header, std::string_view body) {
  ResponseHead h;
  h.status = status;
  h.header = std::move(header);
  // Content-Type gets a default only for a non-empty body the caller left untyped. Content-Length
  // is always set so the peer can find where the body ends.
  if (!body.empty() && !h.header.Has("Content-Type")) h.header.Set("Content-Type", "text/plain; charset=utf-8");
  h.header.Set("Content-Length", std::to_string(body.size()));
  std::string out = FormatResponseHead(h);
  out.append(body);
  auto n = c.Write(out);
  return n ? Error() : n.error();
}

Result<WebSocket> AcceptUpgrade(std::unique_ptr<net::Conn> conn, const RequestHead& req,
                                std::string buffered, const base::HeaderMap& extra_header) {
  // Every refusal adds Connection: close, ends the body with a newline and returns the text
  // without it as the error. The write result is ignored, so the caller sees the request's fault
  // rather than a write failure.
  auto refuse = [&](int status, std::string text, base::HeaderMap h = {}) -> Result<WebSocket> {
    h.Set("Connection", "close");
    WriteResponse(*conn, status, std::move(h), text + "\n");
    return Fail(Error::New(std::move(text)));
  };
  // The checks run in a fixed order, so a plain GET without upgrade fields gets 426, not 405 or
  // 400. Each refusal carries the field telling the client what would be accepted: Upgrade, Allow
  // or Sec-WebSocket-Version.
  if (!req.header.HasToken("Connection", "upgrade")) {
    return refuse(426, fmt::format("WebSocket protocol violation: Connection header {} does not contain Upgrade",
                                   base::Quote(req.header.Get("Connection"))),
                  [] { base::HeaderMap h; h.Set("Upgrade", "websocket"); return h; }());
  }
  if (!req.header.HasToken("Upgrade", "websocket")) {
    return refuse(426, fmt::format("WebSocket protocol violation: Upgrade header {} does not contain websocket",
                                   base::Quote(req.header.Get("Upgrade"))),
                  [] { base::HeaderMap h; h.Set("Upgrade", "websocket"); return h; }());
  }
  if (req.method != "GET") {
    return refuse(405, fmt::format("WebSocket protocol violation: handshake request method is not GET but {}",
                                   base::Quote(req.method)),
                  [] { base::HeaderMap h; h.Set("Allow", "GET"); return h; }());
  }
  if (req.header.Get("Sec-WebSocket-Version") != "13") {
    return refuse(400, fmt::format("unsupported WebSocket protocol version (only 13 is supported): {}",
                                   base::Quote(req.header.Get("Sec-WebSocket-Version"))),
                  [] { base::HeaderMap h; h.Set("Sec-WebSocket-Version", "13"); return h; }());
  }
  // The trimmed key feeds both the size check and AcceptValue, so surrounding spaces change
  // neither result.
  std::string key = std::string(base::TrimSpace(req.header.Get("Sec-WebSocket-Key")));
  if (Base64DecodedSize(key) != 16) {
    return refuse(400, fmt::format("WebSocket protocol violation: invalid Sec-WebSocket-Key {}", base::Quote(key)));
  }
  ResponseHead resp;
  resp.status = 101;
  resp.header.Set("Upgrade", "websocket");
  resp.header.Set("Connection", "Upgrade");
  resp.header.Set("Sec-WebSocket-Accept", AcceptValue(key));
  for (const auto& [name, values] : extra_header) resp.header.SetValues(name, values);
  auto n = conn->Write(FormatResponseHead(resp));
  if (!n) return Fail(Error::Wrap("failed to write handshake response", n.error()));
  WebSocket ws;
  ws.conn = std::move(conn);
  ws.role = Role::Server;
  // Bytes read past the request head, such as a first frame sent in the same packet, move along
  // with the connection. The frame reader then sees them before reading the socket.
  ws.buffered = std::move(buffered);
  ws.response = std::move(resp);
  return ws;
}

}  // namespace ironwharf::transport::ws
