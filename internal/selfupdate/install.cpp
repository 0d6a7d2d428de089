#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/base/os.h"
#include "internal/selfupdate/get.h"
#include "internal/selfupdate/selfupdate.h"

namespace ironwharf::selfupdate {

namespace {

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The folder of a path: "/a/b" gives "/a", "/b" gives "/", "b" gives ".".
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : fmt::format("{}/{}", dir, name);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Deletes a path when it goes out of scope; errors are of no interest.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

}  // namespace

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return base::PathError("rename", fmt::format("{} {}", from, to), errno);
}

Error Install(const base::Stop& stop, const net::Client& client, std::string_view base,
              std::string_view name, std::string_view sha256, const std::string& executable,
              const InstallOptions& options) {
  auto data = get(stop, client, fmt::format("{}{}{}", base, kFilesPath, name), kFileLimit);
  if (!data) return data.error();
  // Nothing reaches the disk before the digest matches. The comparison is exact: the
  // description's digest is lower-case by definition.
  if (Sha256Hex(*data) != sha256) {
    return Error::New("the download is damaged (checksum mismatch); nothing was changed");
  }

  // The new file starts beside the executable, so that the final rename stays on one file system.
  const std::string dir = Dir(executable);
  std::string tmp = Join(dir, fmt::format("{}XXXXXX", kTempPrefix));
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // readable and writable by the owner alone
  if (fd < 0) {
    Error cause = base::PathError("open", Join(dir, fmt::format("{}*", kTempPrefix)), errno);
    return Error::WithCause(
        fmt::format("cannot write to {} ({}); update with the rights to write there, or install the agent "
                    "in a directory you own",
                    dir, cause.Text()),
        cause);
  }
  // From here on the temporary name is removed on every way out; after the final rename
  // nothing is left under it.
  RemoveOnExit cleanup{tmp};

  if (Error e = WriteAll(fd, *data, tmp)) {
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return base::PathError("close", tmp, errno);
  if (::chmod(tmp.c_str(), 0755) != 0) return base::PathError("chmod", tmp, errno);

  // The current executable goes aside; a missing one is no reason to stop.
  const std::string old = executable + std::string(kOldSuffix);
  ::remove(old.c_str());
  bool moved_aside = false;
  if (Error e = options.rename(executable, old)) {
    if (!base::IsNotExist(e)) return e;
  } else {
    moved_aside = true;
  }

  Error placed = options.rename(tmp, executable);
  if (!placed || !moved_aside) return placed;
  // The new file could not take the executable's place: put the previous one back, so that
  // there is an executable at the path whatever the outcome.
  if (Error back = options.rename(old, executable)) {
    return Error::WithCause(fmt::format("{}; putting the previous executable back failed too, it lies at {}: {}",
                                        placed.Text(), old, back.Text()),
                            placed);
  }
  return placed;
}

}  // namespace ironwharf::selfupdate
