// Credentials the server checks: agent tokens (bearer) and visitors' passwords (Basic),
// which arrive from the agent only as "sha256:" digests. Every comparison takes the same time
// whatever the texts hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/header.h"

namespace ironwharf::devserver {

// Equality that does not leak, through its timing, where two texts first differ or how long
// the expected one is.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The token of an "Authorization: Bearer TOKEN" field (scheme without regard to case).
std::optional<std::string> BearerToken(const base::HeaderMap& h);
// True when the request's bearer token is one of `tokens`. Every token is compared.
bool TokenAccepted(const std::vector<std::string>& tokens, const base::HeaderMap& h);

// "sha256:" followed by the lower-case hex SHA-256 digest of "user:password".
std::string AuthDigest(std::string_view credential);
// "sha256:" and 64 lower-case hex digits.
bool ValidAuthDigest(std::string_view digest);

// The "user:password" of an "Authorization: Basic ..." field, decoded.
std::optional<std::string> BasicCredential(const base::HeaderMap& h);
// True when the request carries Basic credentials whose digest is among `digests`.
bool PasswordAccepted(const std::vector<std::string>& digests, const base::HeaderMap& h);

}  // namespace ironwharf::devserver
