// TCP connections and listeners on POSIX sockets, with deadlines and wake-ups.
#pragma once

#include <memory>
#include <string>

#include "internal/base/stop.h"
#include "internal/net/conn.h"

namespace ironwharf::net {

// Connects to host:port (a name is resolved; every address is tried in turn). The attempt ends
// with the stop signal or after timeout (zero: no limit of its own).
Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, const std::string& port,
                                      const base::Stop& stop, base::Duration timeout = {});
// "host:port", with brackets around an IPv6 host.
Result<std::unique_ptr<Conn>> DialTCP(const std::string& hostport, const base::Stop& stop,
                                      base::Duration timeout = {});

// Listens on host:port ("127.0.0.1:0" picks a free port).
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, const std::string& port);
Result<std::unique_ptr<Listener>> ListenTCP(const std::string& hostport);

// Splits "host:port" and "[v6]:port"; error "missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// The file descriptor under a TCP connection made here, or -1 (for TLS on top of it).
int NativeHandle(Conn& c);

}  // namespace ironwharf::net
