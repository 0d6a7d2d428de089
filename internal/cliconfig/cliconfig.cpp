/*
 * Reads, writes and deletes the settings file at the path that Path chooses. Load treats a missing
 * file as empty settings and reports any parse or type failure as a single error naming the path.
 * Save creates missing parent folders with mode 0700, writes Encode's text to a sibling .tmp file
 * with mode 0600, and renames it over the target, so the file is replaced in one step.
 */
#include "internal/cliconfig/cliconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/os.h"

namespace ironwharf::cliconfig {

namespace {

std::string Dir(const std::string& path) {
  // Examples: "a/b" gives "a", "file" gives ".", and "/x" gives "/".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the folder and any missing parents with the given permissions.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    // An existing folder is success; an existing non-folder gives ENOTDIR.
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = Dir(dir);
  // The recursion stops at "." or "/", or when Dir returns the path unchanged.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted for a folder that appears between the stat and the mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::PathError("mkdir", dir, errno);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> Path() {
  std::string env = base::Getenv("IRONWHARF_CONFIG");
  // An empty value counts as unset.
  if (!env.empty()) return env;
  auto dir = base::UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  return *dir + "/ironwharf/config.json";
}

std::string Encode(const Config& c) {
  // ordered_json keeps insertion order, so server always comes before token.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.server.empty()) j["server"] = c.server;
  if (!c.token.empty()) j["token"] = c.token;
  return j.dump(2) + "\n";
}

Result<Config> Load() {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  auto text = ReadFile(*path);
  if (!text) {
    // A missing file gives empty settings rather than an error.
    if (base::IsNotExist(text.error())) return Config{};
    return base::Fail(text.error());
  }
  Config c;
  try {
    auto j = nlohmann::json::parse(*text);
    // A non-object such as "[]" goes to the same catch. A null member counts as absent, and a
    // non-string member makes get throw.
    if (!j.is_object()) throw std::runtime_error("not an object");
    if (auto it = j.find("server"); it != j.end() && !it->is_null()) c.server = it->get<std::string>();
    if (auto it = j.find("token"); it != j.end() && !it->is_null()) c.token = it->get<std::string>();
  } catch (const std::exception&) {
    // The parse detail is dropped; the message names only the path.
    return base::Fail(Error::New(*path + " is not valid; run ironwharf login again"));
  }
  return c;
}

Result<std::string> Save(const std::string& server, const std::string& token) {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  // Mode 0700 applies only to folders created here; existing folders are left as they are.
  if (Error e = MkdirAll(Dir(*path), 0700)) return base::Fail(e);
  std::string data = Encode(Config{server, token});
  std::string tmp = *path + ".tmp";
  // O_TRUNC discards a leftover file's content; the 0600 here applies only when the file is newly
  // created.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  // A temporary file left by an earlier attempt keeps its old mode on open; the token is a secret.
  ::fchmod(fd, 0600);
  size_t done = 0;
  // write may accept only part of the data, so the loop advances by n until all of it is written.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::PathError("close", tmp, errno));
  // The temporary file is in the same folder, so rename replaces the target in a single step.
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    return base::Fail(Error::New("rename " + tmp + " " + *path + ": " + base::SystemErrorText(errno)));
  }
  return *path;
}

Result<std::string> Remove() {
  auto path = Path();
  if (!path) return base::Fail(path.error());
  // ENOENT counts as success; the folder is left in place.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", *path, errno));
  }
  return *path;
}

}  // namespace ironwharf::cliconfig
