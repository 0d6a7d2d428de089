/*
 * Runs accept loops and one thread per connection, and shuts them down. Each accepted connection
 * gets a ServerConn and a thread tracked in running. An ending thread moves its own jthread into
 * finished, and the next accept round or Close joins it. Close marks the server closed, closes the
 * registered listeners, cancels the shared stop, and then joins threads until none remain.
 */
#include "internal/net/server.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/net/server_conn.h"

namespace ironwharf::net {

using base::Kind;
using server_detail::ServerConn;

Error ServerClosedError() { return Error::New("http: Server closed", Kind::Closed); }

struct Server::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int closing_listeners = 0;  // Close is still using the listeners it took
  std::vector<Listener*> listeners;
  struct Running {
    std::shared_ptr<ServerConn> conn;
    std::jthread thread;
  };
  std::list<Running> running;
  std::vector<std::jthread> finished;  // threads that have ended, to be joined
  base::Stop stop;
};

Server::Server() : impl_(std::make_shared<Impl>()) {}
Server::Server(Handler h) : Server() { handler = std::move(h); }
Server::~Server() { Close(); }

Error Server::Serve(Listener& listener) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return ServerClosedError();
    im.listeners.push_back(&listener);
  }
  auto leave = [&](Error e) {
    std::unique_lock lock(im.mu);
    std::erase(im.listeners, &listener);
    // Close may still be closing this listener; the caller may destroy it once we return.
    im.cv.wait(lock, [&] { return im.closing_listeners == 0; });
    return im.closed ? ServerClosedError() : e;
  };
  for (;;) {
    auto c = listener.Accept();
    // Join the threads of connections that have ended since the last round.
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(im.mu);
      done.swap(im.finished);
    }
    done.clear();
    if (!c) return leave(c.error());
    std::shared_ptr<Conn> conn(std::move(*c));
    std::unique_lock lock(im.mu);
    // Checked under the same lock Close takes to set closed, so a connection is either refused
    // here or seen by Close's loop.
    if (im.closed) {
      lock.unlock();
      conn->Close();
      return leave(ServerClosedError());
    }
    auto sc = std::make_shared<ServerConn>(*this, conn, im.stop);
    // List iterators stay valid as other entries come and go, so the thread erases exactly its own
    // entry.
    im.running.push_back({sc, {}});
    auto it = std::prev(im.running.end());
    // The lock held here is released only after this assignment, and the thread takes it before
    // moving it->thread, so it never moves an empty jthread.
    it->thread = std::jthread([this, sc, it] {
      sc->Run();
      Impl& m = *impl_;
      {
        std::lock_guard l(m.mu);
        m.finished.push_back(std::move(it->thread));
        m.running.erase(it);
      }
      m.cv.notify_all();
    });
  }
}

Error Server::Close() {
  Impl& im = *impl_;
  std::vector<Listener*> listeners;
  bool first = false;
  {
    std::lock_guard lock(im.mu);
    if (!im.closed) {
      im.closed = true;
      first = true;
      listeners = im.listeners;
      // Keeps each Serve's leave waiting until Close is done with its copy of the listeners.
      ++im.closing_listeners;
    }
  }
  im.stop.Cancel(ServerClosedError());
  for (Listener* l : listeners) l->Close();
  if (first) {
    std::lock_guard lock(im.mu);
    --im.closing_listeners;
  }
  // Later calls skip the listeners but still wait for every connection below.
  im.cv.notify_all();
  // Close every connection and wait for the threads; no connection can start any more.
  for (;;) {
    std::vector<std::shared_ptr<ServerConn>> conns;
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(im.mu);
      done.swap(im.finished);
      for (auto& r : im.running) conns.push_back(r.conn);
    }
    if (done.empty() && conns.empty()) break;
    for (auto& c : conns) c->shared_conn()->Close();
    done.clear();  // joins
    if (!conns.empty()) {
      std::unique_lock lock(im.mu);
      // Wakes when a thread has finished or none is running; finished threads are joined next
      // round.
      im.cv.wait(lock, [&] { return !im.finished.empty() || im.running.empty(); });
    }
  }
  return {};
}

}  // namespace ironwharf::net
