// Replay: a recorded request sent again to the local service through the tunnel's usual
// serving path; the answer is recorded but goes to no visitor.
#include <boost/url/parse.hpp>

#include "internal/agent/serve.h"
#include "internal/agent/state.h"
#include "internal/base/format.h"

namespace ironwharf::agent {

namespace {

// A response writer that goes nowhere.
class discardWriter final : public net::ResponseWriter {
 public:
  base::HeaderMap& Header() override { return header; }
  void WriteHeader(int) override {}
  base::Result<size_t> Write(std::span<const std::byte> data) override { return data.size(); }
  using net::ResponseWriter::Write;
  base::HeaderMap header;
};

bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= ' ' || c >= 0x7F) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

base::Error replay(const std::shared_ptr<agent>& a, std::shared_ptr<const inspector::Exchange> ex) {
  auto it = a->tunnels.find(ex->tunnel);
  if (it == a->tunnels.end()) return base::Error::New("the tunnel " + base::Quote(ex->tunnel) + " is not open any more");
  tunnel& t = *it->second;

  if (!validMethod(ex->method)) return base::Error::New("net/http: invalid method " + base::Quote(ex->method));
  std::string raw = "http://" + ex->host + ex->url;
  auto url = boost::urls::parse_uri(raw);
  if (!url) return base::Error::New("parse " + base::Quote(raw) + ": " + url.error().message());

  auto req = std::make_shared<net::Request>();
  req->method = ex->method;
  req->url = *url;
  req->target = ex->url;
  req->host = ex->host;
  if (ex->request_header) req->header = *ex->request_header;  // a deep copy
  std::string body = ex->request_body.data.value_or("");
  req->content_length = static_cast<int64_t>(body.size());
  req->body = body.empty() ? net::Body::Empty() : net::StringBody(std::move(body));
  req->remote_addr = "127.0.0.1:0";

  std::lock_guard lock(a->replays_mu);
  if (a->replays_closed) return base::Error::New("the tunnel " + base::Quote(ex->tunnel) + " is not open any more");
  // The limit counts from now; the run's end stops the replay too.
  req->stop = a->replays_stop.WithTimeout(a->cfg.timing.replay_timeout);
  // Join the replays that have ended, so that the list does not grow.
  std::erase_if(a->replays, [](agent::replayTask& r) { return r.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  a->replays.push_back({finished, std::jthread([a, &t, req, finished, id = ex->id] {
                          discardWriter w;
                          serve(*a, t, w, *req, id);
                          req->stop.Cancel();
                          finished->store(true);
                        })});
  return {};
}

void closeReplays(agent& a) {
  std::vector<agent::replayTask> running;
  {
    std::lock_guard lock(a.replays_mu);
    a.replays_closed = true;
    running.swap(a.replays);
  }
  a.replays_stop.Cancel();
  running.clear();
}

}  // namespace ironwharf::agent
