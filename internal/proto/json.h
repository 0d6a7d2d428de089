// The JSON forms of the control messages. Writing is compact, members in a fixed order, the
// optional ones left out when empty. Reading is lenient: unknown members are skipped, keys
// match without regard to letter case (an exact match first), a null member leaves its field
// empty; malformed JSON, text after the value or a value of the wrong type is an error.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/proto/messages.h"

namespace ironwharf::proto {

// Bytes that are not valid UTF-8 are written as U+FFFD.
std::string Encode(const Hello& v);
std::string Encode(const TunnelRequest& v);
std::string Encode(const Welcome& v);
std::string Encode(const TunnelInfo& v);
std::string Encode(const Message& v);
std::string Encode(const StreamHeader& v);

// Replaces `out` with the decoded record; on error `out` is left as it was.
base::Error Decode(std::string_view json, Hello& out);
base::Error Decode(std::string_view json, TunnelRequest& out);
base::Error Decode(std::string_view json, Welcome& out);
base::Error Decode(std::string_view json, TunnelInfo& out);
base::Error Decode(std::string_view json, Message& out);
base::Error Decode(std::string_view json, StreamHeader& out);

}  // namespace ironwharf::proto
