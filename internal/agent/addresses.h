// Server and upstream addresses: the tunnel target and the server address as the user typed
// them, turned into URLs; the agent's WebSocket endpoint and the server's base URL derived from
// the server address; the loopback test and the reachability probe of a target.
// All of these keep no state and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "internal/base/error.h"
#include "internal/base/stop.h"

namespace ironwharf::agent {

// Parses an absolute URL (RFC 3986) and lower-cases its scheme. Errors read
// `parse "TEXT": REASON`. Unlike the bare parser it refuses a port that is not all digits.
base::Result<boost::urls::url> ParseURL(std::string_view text);

// The upstream URL of a tunnel target: a bare port ("3000" is http://localhost:3000), a
// host[:port][/path] (scheme http) or an http(s) URL. Errors: "N is not a valid port",
// "\"TEXT\" is not a port, a host or an http(s) URL", or the URL parser's error.
base::Result<boost::urls::url> ParseUpstream(std::string_view target);

// The server address as a URL with scheme http or https: no scheme means https, ws and wss
// become http and https. Errors: "no tunnel server configured", "unsupported server scheme
// \"S\"", or the URL parser's error.
base::Result<boost::urls::url> serverURL(std::string_view address);

// The agent's WebSocket URL on the server: ws(s)://host[:port]/_ironwharf/agent, keeping the
// address's user info, query and fragment.
base::Result<std::string> agentEndpoint(std::string_view address);

// The server's base URL: scheme, user info, host and port, without a slash at the end.
base::Result<std::string> HTTPBase(std::string_view address);

// True for "localhost" (exactly), an IPv4 address in 127.0.0.0/8 (also IPv4-mapped) and ::1.
// The host comes without port and without brackets.
bool isLoopback(std::string_view host);

// The host name of a URL: no port, no brackets around an IPv6 literal, percent-escapes decoded.
std::string HostName(boost::urls::url_view u);
// The port digits of a URL, or "" when it has none.
std::string Port(boost::urls::url_view u);
// Where a connection to the URL goes: "host:port" or "[v6]:port", the port defaulting to 443
// for https and 80 otherwise.
std::string DialAddress(boost::urls::url_view u);

// Probes whether something accepts TCP connections at the upstream URL: connects to
// DialAddress(upstream) within one second (or until stop fires), closes at once, sends nothing.
// Empty on success, else the connection error.
base::Error Reachable(const base::Stop& stop, boost::urls::url_view upstream);

}  // namespace ironwharf::agent
