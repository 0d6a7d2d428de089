// The agent downloads: /agent/latest.json and /agent/NAME served from a folder, and the version
// that latest.json names, which the welcome offers to agents.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "internal/net/http.h"

namespace ironwharf::devserver {

// A name that stays inside the folder: not empty, no "/" or "\", no NUL, not starting with ".".
bool PlainFileName(std::string_view name);

// Serves the file `name` of `dir` (GET and HEAD): 404 when dir is empty or the file is missing
// or not a regular file, 400 for a name that is not plain. The body is streamed.
void ServeDownload(const std::string& dir, std::string_view name, net::ResponseWriter& w, net::Request& r);

// The "version" of dir/latest.json, or "" when there is no folder, no file, or no valid version.
// Problems other than a missing file are logged as warnings.
std::string OfferedVersion(const std::string& dir, const base::Logger& log);

}  // namespace ironwharf::devserver
