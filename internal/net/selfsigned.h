// Self-signed certificates made on the spot, for the stand-in tunnel server and for tests that
// need a TLS peer whose certificate no public authority signed.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace ironwharf::net {

struct CertFiles {
  std::string cert_file;  // PEM certificate, also usable as a trust anchor (ca_file)
  std::string key_file;   // PEM private key
};

// Makes an EC P-256 key and a certificate valid for a year that names every host (names and IP
// addresses) as a subject alternative name, and writes them as cert.pem and key.pem in dir.
base::Result<CertFiles> WriteSelfSignedCert(const std::string& dir, const std::vector<std::string>& hosts);

}  // namespace ironwharf::net
