// Self-update: reads the release description that the tunnel server offers and replaces the
// running executable with the file it names, after checking the download's SHA-256 digest.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/stop.h"
#include "internal/net/client.h"

namespace ironwharf::selfupdate {

using base::Error;
using base::Result;

// One download: the file name under the server's download path and its SHA-256 digest
// (64 lower-case hexadecimal digits).
struct File {
  std::string name;
  std::string sha256;
  friend bool operator==(const File&, const File&) = default;
};

// The release description: the offered agent version and one file per platform key.
struct Release {
  std::string version;
  std::map<std::string, File> files;
  friend bool operator==(const Release&, const Release&) = default;
};

// Where the server keeps the description and the files, under its base address.
inline constexpr std::string_view kReleasePath = "/agent/latest.json";
inline constexpr std::string_view kFilesPath = "/agent/";
// The largest description and file accepted.
inline constexpr size_t kReleaseLimit = size_t{1} << 20;        // 1 MiB
inline constexpr size_t kFileLimit = size_t{200} << 20;         // 200 MiB
// Temporary files beside the executable start with this.
inline constexpr std::string_view kTempPrefix = ".ironwharf-update-";
// The previous executable keeps its name with this appended.
inline constexpr std::string_view kOldSuffix = ".old";

// The key of this build in the description's files table: operating system and processor
// joined by a hyphen ("linux-amd64", "windows-amd64"), fixed when the program is compiled.
std::string_view PlatformKey();

// Reads a release description: unknown members are skipped, keys match without regard to
// letter case (an exact match first), a null member leaves its field empty. Malformed JSON or a
// value of the wrong type is an error. An empty version is not checked here.
Result<Release> DecodeRelease(std::string_view json);

// Gets base + "/agent/latest.json" and gives the release it describes. `base` is the server's
// base URL without a slash at the end. Errors carry texts that can be shown to users as they are.
Result<Release> Fetch(const base::Stop& stop, const net::Client& client, std::string_view base);

// rename(2), failing with "rename FROM TO: cause" (IsNotExist when FROM is missing).
Error RenameFile(const std::string& from, const std::string& to);

// The renames Install makes; tests replace it to make one of them fail.
struct InstallOptions {
  std::function<Error(const std::string& from, const std::string& to)> rename = RenameFile;
};

// Downloads base + "/agent/" + name (the name unescaped), checks its digest against `sha256`
// exactly, and puts it at `executable` (a path with links resolved) with permissions 0755. The
// previous executable is kept beside it with ".old" appended. On an error the path still holds
// an executable: the previous one when the new one could not be put in place.
Error Install(const base::Stop& stop, const net::Client& client, std::string_view base,
              std::string_view name, std::string_view sha256, const std::string& executable,
              const InstallOptions& options = {});

}  // namespace ironwharf::selfupdate
