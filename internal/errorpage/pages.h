// The catalogue of error pages. Each call returns a fresh copy that the caller may change.
#pragma once

#include "internal/errorpage/page.h"

namespace ironwharf::errorpage {

// A request arrived on a stream whose tunnel the current session does not know.
Page UnknownTunnel();
// The request could not be delivered to the local service, or no answer came back.
Page LocalServiceDown();

}  // namespace ironwharf::errorpage
