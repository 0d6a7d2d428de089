// The download step that Fetch and Install share: one GET, its status turned into the messages
// users see, and a body read whole up to a size limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stop.h"
#include "internal/net/client.h"

namespace ironwharf::selfupdate {

// The body of a 200 answer of at most `limit` bytes. 404 fails with "the server offers no agent
// downloads", another status with "the server answered STATUS for URL", a longer body with
// "URL is larger than expected"; a transport error comes as the client gave it.
base::Result<std::string> get(const base::Stop& stop, const net::Client& client, std::string_view url,
                              size_t limit);

}  // namespace ironwharf::selfupdate
