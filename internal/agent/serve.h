// Serving visitor requests: the session's request handler, which finds each request's tunnel
// by the ID its stream named, and the serving of one request through the tunnel's upstream
// proxy while it is recorded in the inspector and reported to the console.
#pragma once

#include <map>
#include <string>

#include "internal/agent/state.h"
#include "internal/net/http.h"

namespace ironwharf::agent {

// The HTTP handler of one session, given its map from tunnel ID to tunnel state.
net::Handler handler(agent& a, std::map<std::string, tunnel*> ids);

// Serves one request completely. replay_of: the ID of the exchange a replay repeats, else "".
void serve(agent& a, tunnel& t, net::ResponseWriter& w, net::Request& r, const std::string& replay_of);

// Path and query of a request's URL, as a request line carries them.
std::string requestURI(const net::Request& r);

}  // namespace ironwharf::agent
