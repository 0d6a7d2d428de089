/*
 * Works out this build's key in the release description's files table, fixed when the program is
 * compiled, and fetches that description. Fetch makes one GET of base plus kReleasePath through
 * get, capped at kReleaseLimit bytes, then decodes it with DecodeRelease and checks that a version
 * is named. Every failure comes back as a message that can be shown to users as it is.
 */
#include <fmt/format.h>

#include "internal/selfupdate/get.h"
#include "internal/selfupdate/selfupdate.h"

namespace ironwharf::selfupdate {

std::string_view PlatformKey() {
#if defined(_WIN32)
#define IW_OS "windows"
#elif defined(__APPLE__)
#define IW_OS "darwin"
#elif defined(__linux__)
#define IW_OS "linux"
#elif defined(__FreeBSD__)
#define IW_OS "freebsd"
#else
#error "no platform key for this operating system"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define IW_ARCH "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define IW_ARCH "arm64"
#elif defined(__i386__) || defined(_M_IX86)
#define IW_ARCH "386"
#elif defined(__arm__) || defined(_M_ARM)
#define IW_ARCH "arm"
#else
#error "no platform key for this processor"
#endif
  // Adjacent string literals join when compiled: "linux" "-" "amd64" gives "linux-amd64". The
  // #undef lines still take effect after the return, because the preprocessor runs first.
  return IW_OS "-" IW_ARCH;
#undef IW_OS
#undef IW_ARCH
}

Result<Release> Fetch(const base::Stop& stop, const net::Client& client, std::string_view base) {
  auto data = get(stop, client, fmt::format("{}{}", base, kReleasePath), kReleaseLimit);
  if (!data) return base::Fail(data.error());
  auto release = DecodeRelease(*data);
  if (!release) {
    return base::Fail(Error::Wrap("the server's release description is not valid", release.error()));
  }
  // DecodeRelease leaves a missing or null version empty without complaint, so Fetch is where an
  // empty version is refused.
  if (release->version.empty()) return base::Fail(Error::New("the server's release description names no version"));
  return release;
}

}  // namespace ironwharf::selfupdate
