// The guard's two address tests: does a Host value name this machine, and does an Origin
// name the very host the request was sent to.
#pragma once

#include <string_view>

namespace ironwharf::inspector {

// True when the Host value (with or without a port) is "localhost" in any letter case, or a
// loopback IP address: 127.0.0.0/8, ::1, or 127.0.0.0/8 in IPv4-mapped IPv6 form.
bool loopbackHost(std::string_view host);

// True when the Origin parses as a URL whose host and port, as written, are byte for byte
// the request's Host.
bool originMatchesHost(std::string_view origin, std::string_view host);

}  // namespace ironwharf::inspector
