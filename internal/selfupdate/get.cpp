#include "internal/selfupdate/get.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace ironwharf::selfupdate {

using base::Error;

namespace {

// The status line's text after the protocol, as the server sent it: "500 Internal Server Error".
std::string StatusText(const net::Response& res) {
  if (res.reason.empty()) return std::to_string(res.status);
  return fmt::format("{} {}", res.status, res.reason);
}

// Reads at most max bytes; fewer when the body ends first.
base::Result<std::string> ReadAtMost(net::Body& body, size_t max, int64_t announced) {
  std::string data;
  // A length announced by the server saves regrowing, but only up to what we would accept.
  if (announced > 0) data.reserve(std::min(max, static_cast<size_t>(announced)));
  constexpr size_t kPiece = 64 * 1024;
  while (data.size() < max) {
    size_t have = data.size();
    size_t want = std::min(kPiece, max - have);
    data.resize(have + want);
    auto n = body.Read(std::as_writable_bytes(std::span(data.data() + have, want)));
    if (!n) {
      data.resize(have);
      if (n.error().Is(base::Kind::EndOfData)) break;
      return base::Fail(n.error());
    }
    data.resize(have + *n);
  }
  return data;
}

}  // namespace

base::Result<std::string> get(const base::Stop& stop, const net::Client& client, std::string_view url,
                              size_t limit) {
  auto res = client.Get(url, stop);
  if (!res) return base::Fail(res.error());
  // The body is given up on every way out; after a complete read this does nothing.
  std::shared_ptr<net::Body> body = res->body;
  struct Closer {
    std::shared_ptr<net::Body>& body;
    ~Closer() {
      if (body) body->Close();
    }
  } closer{body};

  if (res->status == 404) return base::Fail(Error::New("the server offers no agent downloads"));
  if (res->status != 200) {
    return base::Fail(Error::New(fmt::format("the server answered {} for {}", StatusText(*res), url)));
  }
  // One byte more than the limit tells a body of exactly the limit from a longer one.
  size_t max = limit == SIZE_MAX ? limit : limit + 1;
  auto data = ReadAtMost(*body, max, res->content_length);
  if (!data) return base::Fail(data.error());
  if (data->size() > limit) return base::Fail(Error::New(fmt::format("{} is larger than expected", url)));
  return data;
}

}  // namespace ironwharf::selfupdate
