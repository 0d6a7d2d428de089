/*
 * Checks the credentials of agents and visitors against configured values. AuthParam takes bearer
 * tokens and Basic credentials from the Authorization field; tokens are compared as given, while
 * Basic credentials are decoded from base64 and turned into "sha256:" hex digests by AuthDigest.
 * Every comparison goes through ConstantTimeEqual, which compares SHA-256 digests of both texts
 * with CRYPTO_memcmp, and each list of accepted values is walked in full.
 */
#include "tools/devserver/credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>

namespace ironwharf::devserver {

namespace {

// n comes back as 32 for SHA-256.
std::string Sha256(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(d), n);
}

// The value after "SCHEME " in the Authorization field, or nothing.
std::optional<std::string> AuthParam(const base::HeaderMap& h, std::string_view scheme) {
  std::string v = h.Get("Authorization");
  std::string_view s = base::TrimSpace(v);
  // The size test leaves at least one character after the scheme, so s[scheme.size()] is in range;
  // the scheme must be followed by a space, and case is ignored. For example, "  bearer  abc "
  // gives "abc".
  if (s.size() <= scheme.size() || !base::EqualFold(s.substr(0, scheme.size()), scheme) ||
      s[scheme.size()] != ' ') {
    return std::nullopt;
  }
  return std::string(base::TrimSpace(s.substr(scheme.size() + 1)));
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; nothing on any malformation.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // For example, "TWE=" decodes to "Ma": one '=' leaves two bytes from the group and two leave
  // one.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      // '=' counts as padding only in the last group and only in its last two places.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Digests have a fixed length, so the comparison cannot end early on a length difference.
  std::string da = Sha256(a), db = Sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::optional<std::string> BearerToken(const base::HeaderMap& h) { return AuthParam(h, "Bearer"); }

bool TokenAccepted(const std::vector<std::string>& tokens, const base::HeaderMap& h) {
  auto got = BearerToken(h);
  if (!got || got->empty()) return false;
  bool ok = false;
  for (const auto& t : tokens) {
    if (t.empty()) continue;
    // ok comes last so that every token is compared, even after a match; empty tokens are skipped
    // and never match.
    ok = ConstantTimeEqual(*got, t) || ok;
  }
  return ok;
}

std::string AuthDigest(std::string_view credential) {
  static const char* const kHex = "0123456789abcdef";
  std::string d = Sha256(credential);
  std::string out = "sha256:";
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool ValidAuthDigest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (digest.size() != kPrefix.size() + 64 || !digest.starts_with(kPrefix)) return false;
  for (char c : digest.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> BasicCredential(const base::HeaderMap& h) {
  auto param = AuthParam(h, "Basic");
  if (!param) return std::nullopt;
  return DecodeBase64(*param);
}

bool PasswordAccepted(const std::vector<std::string>& digests, const base::HeaderMap& h) {
  auto cred = BasicCredential(h);
  // A decoded credential without ':' is refused before hashing.
  if (!cred || cred->find(':') == std::string::npos) return false;
  std::string got = AuthDigest(*cred);
  bool ok = false;
  for (const auto& d : digests) ok = ConstantTimeEqual(got, d) || ok;
  return ok;
}

}  // namespace ironwharf::devserver
