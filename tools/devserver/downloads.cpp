/*
 * Serves files from the agent downloads folder and reads the version its latest.json names. Each
 * function opens its file once through a File, which closes the descriptor when it goes out of
 * scope. ServeDownload checks the name, then the file type on the open descriptor, and streams the
 * file in net::kCopyBufferSize chunks. OfferedVersion reads the file, giving up beyond
 * kMaxDescription bytes, and parses it as JSON without exceptions.
 */
#include "tools/devserver/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/os.h"

namespace ironwharf::devserver {

namespace {

// The largest latest.json read for the welcome; the update command accepts no more either.
constexpr size_t kMaxDescription = 1 << 20;

class File {
 public:
  // Takes what open returned; a failed open's -1 is kept and never closed.
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool PlainFileName(std::string_view name) {
  // A leading '.' rules out "." and ".." as well as hidden names, and with no separators the name
  // cannot leave dir.
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

void ServeDownload(const std::string& dir, std::string_view name, net::ResponseWriter& w, net::Request& r) {
  if (dir.empty()) {
    net::WriteError(w, "404 page not found: this server offers no agent downloads", 404);
    return;
  }
  if (!PlainFileName(name)) {
    net::WriteError(w, "400 Bad Request: not a plain file name", 400);
    return;
  }
  std::string path = dir + "/" + std::string(name);
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // fstat on the open descriptor checks the same file that will be read; S_ISREG turns directories
  // and devices into 404.
  if (f.fd() < 0 || ::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    net::WriteError(w, "404 page not found", 404);
    return;
  }
  w.Header().Set("Content-Type", name.ends_with(".json") ? "application/json" : "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // HEAD gets the same headers, Content-Length included, and no body.
  if (r.method == "HEAD") return;
  std::vector<std::byte> buf(net::kCopyBufferSize);
  for (;;) {
    ssize_t n = ::read(f.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The answer has begun; only a cut-off connection can tell the client.
      net::Abort(w);
      return;
    }
    if (n == 0) return;
    // A failed write ends the copy, and nothing more is sent.
    if (!w.Write(std::span<const std::byte>(buf.data(), static_cast<size_t>(n)))) return;
  }
}

std::string OfferedVersion(const std::string& dir, const base::Logger& log) {
  if (dir.empty()) return "";
  std::string path = dir + "/latest.json";
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd() < 0) {
    // A missing latest.json is normal and stays silent; other open errors are logged.
    if (errno != ENOENT) log.Warn("cannot read the release description", {{"path", path}, {"err", base::SystemErrorText(errno)}});
    return "";
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log.Warn("cannot read the release description", {{"path", path}, {"err", base::SystemErrorText(errno)}});
      return "";
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each append, so a file of exactly kMaxDescription bytes is accepted and a
    // larger one gives "".
    if (text.size() > kMaxDescription) {
      log.Warn("the release description is too large", {{"path", path}});
      return "";
    }
  }
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    log.Warn("the release description is not valid JSON", {{"path", path}});
    return "";
  }
  auto it = json.find("version");
  if (it == json.end() || !it->is_string() || it->get<std::string>().empty()) {
    log.Warn("the release description names no version", {{"path", path}});
    return "";
  }
  return it->get<std::string>();
}

}  // namespace ironwharf::devserver
