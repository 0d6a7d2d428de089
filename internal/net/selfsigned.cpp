/*
 * Generates an EC P-256 key and a self-signed X.509 v3 certificate for the given hosts, then
 * writes both as PEM files. The subject's CN is the first host, and every host goes into the
 * subject alternative names as DNS or IP. The certificate is marked as a CA with keyCertSign, so
 * the same file can serve as its own trust anchor. Any OpenSSL failure before writing becomes one
 * error.
 */
#include "internal/net/selfsigned.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace ironwharf::net {

using base::Error;

namespace {

bool IsIP(const std::string& h) {
  unsigned char buf[16];
  // Sixteen bytes hold the binary form of either address family.
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both this certificate; no config database is used.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext keeps its own copy, so the built extension is freed either way.
  X509_EXTENSION_free(ext);
  return ok;
}

Error WritePEM(const std::string& path, bool private_key, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Error::New(fmt::format("open {}: cannot create file", path));
  // The private key is written without encryption.
  int ok = private_key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                       : PEM_write_X509(f, cert);
  // A failing fclose also fails the write, since buffered PEM data may not have reached the file.
  if (std::fclose(f) != 0) ok = 0;
  if (ok != 1) return Error::New(fmt::format("write {}: failed", path));
  return {};
}

}  // namespace

base::Result<CertFiles> WriteSelfSignedCert(const std::string& dir, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return base::Fail(Error::New("self-signed certificate: no host names"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return base::Fail(Error::New("self-signed certificate: key generation failed"));
  X509* c = cert.get();
  // The version field is zero-based: 2 means X.509 v3, which extensions need.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Valid from an hour back, so a peer whose clock is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 365L * 24 * 3600);
  X509_set_pubkey(c, key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ironwharf test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(hosts[0].c_str()), -1, -1, 0);
  X509_set_issuer_name(c, name);
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIP(h) ? "IP:" : "DNS:") + h;
  }
  bool ok = AddExt(c, NID_basic_constraints, "critical,CA:TRUE") &&
            AddExt(c, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
            AddExt(c, NID_ext_key_usage, "serverAuth") &&
            AddExt(c, NID_subject_alt_name, san);
  if (!ok || X509_sign(c, key.get(), EVP_sha256()) == 0) {
    // Clears the OpenSSL error queue so this failure cannot show up in a later OpenSSL call on
    // this thread.
    ERR_clear_error();
    return base::Fail(Error::New("self-signed certificate: signing failed"));
  }
  CertFiles files{dir + "/cert.pem", dir + "/key.pem"};
  // The certificate is written first, so a failure writing the key leaves cert.pem in place.
  if (Error e = WritePEM(files.cert_file, false, c, nullptr)) return base::Fail(e);
  if (Error e = WritePEM(files.key_file, true, nullptr, key.get())) return base::Fail(e);
  return files;
}

}  // namespace ironwharf::net
