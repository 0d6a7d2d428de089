/*
 * Tests the HTTP/1.1 server end to end over real sockets. Each test starts a TestServer with a
 * handler and, where needed, a hook that adjusts the Server; it then sends raw bytes through a
 * RawClient and checks status lines, header fields, bodies and whether the connection ends. The
 * cases cover keep-alive and pipelined requests, chunked uploads, the header time limit, refused
 * heads, take-over after 101, HEAD and body framing, "Expect: 100-continue", unread bodies, the
 * request's stop signal and its watcher, Abort, End, Close and the error log. Handlers run on
 * server threads, so their results reach the test thread through promises, futures and atomics.
 */
#include "internal/net/server.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/net/testing_test.h"

namespace ironwharf::net {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::RawClient;
using testing::TestServer;

// Reads the whole body. A failed read is recorded as a test failure carrying the error text, and
// an empty string is returned, so the failure also shows as a missing body in the answer.
std::string ReadBody(Request& r) {
  auto b = ReadAll(*r.body);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : "";
}

// Echoes what it learned about the request: which connection (the hook's value), method,
// target, body length and body.
void Echo(ResponseWriter& w, Request& r) {
  // The body is read before anything is written, so the answer never starts while the body is
  // still unread.
  std::string body = ReadBody(r);
  // std::any_cast<int> throws std::bad_any_cast unless the server's conn_context hook stored an
  // int. Both servers that use Echo install such a hook.
  w.Header().Set("X-Conn", std::to_string(std::any_cast<int>(r.conn_value)));
  // A chunked request has no declared length and reports -1 here, as the third request below
  // checks.
  w.Header().Set("X-Length", std::to_string(r.content_length));
  // The parts are joined by single spaces, so a request without a body echoes with a trailing
  // space, e.g. "GET /a%20b?x=1 example.test ".
  w.Write(r.method + " " + r.target + " " + r.host + " " + body);
}

TEST(Server, KeepAliveCarriesRequestsWithAndWithoutBodiesOnOneConnection) {
  std::atomic<int> conns{0};
  // The hook runs once per connection and numbers it: the first connection gets 1. Each answer
  // carrying X-Conn 1, with the counter ending at 1, proves that all four requests shared one
  // connection.
  TestServer srv(Echo, [&](Server& s) { s.conn_context = [&](Conn&) { return std::any(++conns); }; });
  RawClient c(srv.addr());
  // The target comes back exactly as sent, with "%20" still escaped.
  c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: example.test\r\n\r\n");
  auto r1 = c.ReadResponse();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET /a%20b?x=1 example.test ");
  EXPECT_EQ(r1.header.Get("Content-Length"), std::to_string(r1.body.size()));  // short: a length
  EXPECT_TRUE(r1.header.Has("Date"));

  c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  auto r2 = c.ReadResponse();
  EXPECT_EQ(r2.body, "POST /p h hello");
  EXPECT_EQ(r2.header.Get("X-Length"), "5");

  // Two requests in one write: the second waits in the buffer until the first is answered.
  c.Send("PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
         "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The chunk extension ";ext=1" is skipped; the chunks of 3 and 2 bytes join to "abcde".
  auto r3 = c.ReadResponse();
  EXPECT_EQ(r3.body, "PUT /c h abcde");
  EXPECT_EQ(r3.header.Get("X-Length"), "-1");
  auto r4 = c.ReadResponse();
  EXPECT_EQ(r4.body, "GET /last h ");
  // The request asked for Connection: close, so the answer says so and the server ends the
  // connection after it.
  EXPECT_EQ(r4.header.Get("Connection"), "close");
  EXPECT_TRUE(c.Closed());
  for (auto* r : {&r1, &r2, &r3, &r4}) EXPECT_EQ(r->header.Get("X-Conn"), "1");
  EXPECT_EQ(conns.load(), 1);
}

TEST(Server, ChunkedUploadIsStreamedToTheHandler) {
  // Set by the handler after its first successful read. The exchange on `promised` guarantees
  // set_value runs once, since a second call would throw std::future_error.
  std::promise<std::string> first_piece;
  std::atomic<bool> promised{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    std::string got;
    std::byte buf[1000];
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) {
        // The end of the body is reported as an EndOfData error, not as a zero-byte read.
        EXPECT_TRUE(n.error().Is(base::Kind::EndOfData)) << n.error().Text();
        break;
      }
      got.append(reinterpret_cast<const char*>(buf), *n);
      if (!promised.exchange(true)) first_piece.set_value(got);
    }
    // Answers with the length and a hash of what arrived, so a large body is compared without
    // being echoed back.
    w.Write(std::to_string(got.size()) + ":" + std::to_string(std::hash<std::string>{}(got)));
  });
  RawClient c(srv.addr());
  c.Send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string all;
  std::string piece = Pattern(700, 1);
  c.Send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
  all += piece;
  // The handler has the first piece before the rest of the body exists.
  auto fut = first_piece.get_future();
  // The rest of the body is held back until this wait succeeds. A server that buffered the whole
  // body first would leave the future unready, and the test fails after 10 s.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // The first read is expected to return the whole first chunk, capped at the 1000-byte buffer.
  EXPECT_EQ(fut.get(), piece.substr(0, std::min<size_t>(piece.size(), 1000)));
  for (int i = 0; i < 50; ++i) {
    std::string p = Pattern(10000 + i * 37, i);
    // The chunk-size line is written in hex from p.size(), as chunked framing requires.
    c.Send(fmt::format("{:x}\r\n{}\r\n", p.size(), p));
    all += p;
  }
  // A zero-size chunk followed by an empty trailer ends the body.
  c.Send("0\r\n\r\n");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.body, std::to_string(all.size()) + ":" + std::to_string(std::hash<std::string>{}(all)));
}

TEST(Server, SlowHeadHitsTheHeaderTimeLimitButAnIdleConnectionWaits) {
  std::atomic<int> served{0};
  // The head of a request must be complete within 300 ms.
  TestServer srv([&](ResponseWriter& w, Request&) { ++served; w.Write("ok"); },
                 [](Server& s) { s.header_timeout = 300ms; });
  // A client that dribbles its head is cut off without an answer.
  RawClient slow(srv.addr());
  auto start = base::Now();
  // Only the request line is sent, never the blank line that ends the head.
  slow.Send("GET / HTTP/1.1\r\n");
  bool closed = false;
  // A header line is sent every 50 ms for at most 100 rounds or 5 s. Bytes keep arriving, so the
  // cut-off has to come from the total time spent on the head, not from silence.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    // A failed write shows that the server has closed. Because a write can still succeed after the
    // close, the end of the stream is checked as well.
    if (!slow.conn().Write(std::string_view("X-A: b\r\n"))) {
      closed = true;
      break;
    }
    if (base::Now() - start > 5s) break;
  }
  bool eof = false;
  std::string rest = slow.ReadToEnd(&eof);
  EXPECT_TRUE(closed || eof) << "the server kept a dribbling client";
  // No answer at all is sent, not even an error status.
  EXPECT_EQ(rest, "");
  EXPECT_EQ(served.load(), 0);

  // A kept-alive connection may stay idle longer than the limit between requests.
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "ok");
  // This idle gap of 600 ms is twice the 300 ms limit, yet the next request is served: the limit
  // applies to reading a head, not to waiting between requests.
  std::this_thread::sleep_for(600ms);
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "ok");
}

TEST(Server, BadRequestsAreAnsweredAndTheConnectionClosed) {
  std::atomic<int> served{0};
  TestServer srv([&](ResponseWriter& w, Request&) { ++served; w.Write("ok"); },
                 [](Server& s) { s.max_header_bytes = 4096; });
  struct Case {
    std::string name, request, status_line, body;
  } cases[] = {
      {"not http", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"head too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request: missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: too many Host headers"},
      {"bad host", "GET / HTTP/1.1\r\nHost: a b<\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "400 Bad Request: malformed Host header"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
      {"version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "505 HTTP Version Not Supported: unsupported protocol version"},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed",
       "417 Expectation Failed"},
  };
  // Each case uses a fresh connection, since the server ends the connection after every refused
  // request.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(srv.addr());
    c.Send(tc.request);
    bool eof = false;
    std::string got = c.ReadToEnd(&eof);
    EXPECT_TRUE(eof);
    // Compares only the status line, which runs up to the first CRLF.
    EXPECT_EQ(got.substr(0, got.find("\r\n")), tc.status_line);
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    // The body must be exactly this text, with nothing after it.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), tc.body);
  }
  // None of the refused requests reached the handler.
  EXPECT_EQ(served.load(), 0);
  // Bytes that browsers send unescaped in paths are accepted and escaped in the URL.
  RawClient c(srv.addr());
  // The '|' and '^' in the path are sent unescaped.
  c.Send("GET /a|b^c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 200);
}

TEST(Server, HijackAfter101HandsOverTheConnectionWithBytesAlreadyRead) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    EXPECT_EQ(r.header.Get("Upgrade"), "echo");
    w.Header().Set("Upgrade", "echo");
    w.Header().Set("Connection", "Upgrade");
    // The 101 status is set before the take-over, so it is part of what goes out ahead of the new
    // protocol.
    w.WriteHeader(101);
    auto c = Hijack(w);
    ASSERT_TRUE(c) << c.error().Text();
    // A second take-over and further writes are refused.
    EXPECT_FALSE(Hijack(w));
    EXPECT_FALSE(w.Write(std::string_view("x")));
    std::byte buf[256];
    // Echoes the client's bytes in upper case until a read fails (the client half-closes) or a
    // write fails.
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      std::string s(reinterpret_cast<const char*>(buf), *n);
      for (char& ch : s) ch = static_cast<char>(std::toupper(ch));
      if (!(*c)->Write(s)) break;
    }
  });
  RawClient c(srv.addr());
  // The first bytes of the new protocol travel in the same packet as the request head.
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly ");
  // Reads up to the blank line, leaving the new protocol's bytes unread.
  auto head = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  // A 101 answer carries neither Content-Length nor Transfer-Encoding.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
  // The 6 bytes "early " arrived with the head and were already buffered by the server; they still
  // come out of the taken-over connection, ahead of anything sent later.
  EXPECT_EQ(c.ReadN(6), "EARLY ");
  c.Send("later");
  EXPECT_EQ(c.ReadN(5), "LATER");
  // The half-close makes the handler's Read fail, which ends the loop. The handler returns and the
  // connection closes, which Closed observes.
  c.conn().CloseWrite();
  EXPECT_TRUE(c.Closed());
}

TEST(Server, HeadAnswersCarryNoBody) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.target == "/big") {
      for (int i = 0; i < 10; ++i) w.Write(Pattern(1000));
      return;
    }
    w.Write("hello");
  });
  RawClient c(srv.addr());
  c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Tells the client to expect no body after this head.
  auto r = c.ReadResponse(/*bodyless=*/true);
  EXPECT_EQ(r.status, 200);
  // A HEAD answer declares the same length that a GET of "hello" would get, 5.
  EXPECT_EQ(r.header.Get("Content-Length"), "5");
  c.Send("HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.ReadResponse(true);
  // A HEAD answer gets no chunked framing, even though the handler wrote ten times.
  EXPECT_FALSE(r.header.Has("Transfer-Encoding"));
  // Had a body slipped out, it would be read here instead of the next answer's head.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.ReadResponse();
  // Only parses as a status line if no body bytes from the HEAD answers reached the wire.
  EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "hello");
}

TEST(Server, FramingFollowsWhatTheHandlerDeclares) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.target == "/stream") {
      for (int i = 0; i < 3; ++i) {
        w.Write(Pattern(3000, i));
        // Flush returns an Error that is falsy on success. Flushing before the handler returns
        // rules out a Content-Length, so the answer goes out chunked.
        ASSERT_FALSE(Flush(w));
      }
    } else if (r.target == "/short") {
      w.Header().Set("Content-Length", "10");
      // Writes 5 of the 10 bytes declared.
      w.Write("12345");
    } else if (r.target == "/over") {
      w.Header().Set("Content-Length", "3");
      EXPECT_TRUE(w.Write("abc"));
      auto e = w.Write("d");
      // The first byte past the declared 3 is refused with this error, and nothing of it is sent.
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Text(), "http: wrote more than the declared Content-Length");
    } else if (r.target == "/nocontent") {
      w.WriteHeader(204);
      // A 204 answer takes no body, so the write fails.
      EXPECT_FALSE(w.Write("x"));
    } else {
      w.WriteHeader(201);
      // The status stays 201. With nothing written, the answer declares Content-Length 0.
      w.WriteHeader(202);  // ignored, and logged
    }
  });
  std::string expected = Pattern(3000, 0) + Pattern(3000, 1) + Pattern(3000, 2);
  {
    RawClient c(srv.addr());
    c.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = c.ReadResponse();
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.body, expected);
    c.Send("GET /over HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c.ReadResponse();
    // Only the declared "abc" arrives, and the connection still serves the next request.
    EXPECT_EQ(r.body, "abc");
    c.Send("GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c.ReadResponse();
    EXPECT_EQ(r.status, 204);
    // A 204 answer carries no Content-Length.
    EXPECT_FALSE(r.header.Has("Content-Length"));
    c.Send("GET /twice HTTP/1.1\r\nHost: h\r\n\r\n");
    r = c.ReadResponse();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.header.Get("Content-Length"), "0");
  }
  {
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    RawClient c(srv.addr());
    // An HTTP/1.0 request needs no Host field.
    c.Send("GET /stream HTTP/1.0\r\n\r\n");
    bool eof = false;
    std::string all = c.ReadToEnd(&eof);
    EXPECT_TRUE(eof);
    // HTTP/1.0 has no chunked framing, so the server says it will close and ends the body by
    // ending the connection.
    EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), expected);
  }
  {
    // HTTP/1.0 with keep-alive keeps the connection for an answer of known length.
    RawClient c(srv.addr());
    c.Send("GET /nocontent HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.ReadResponse();
    // An HTTP/1.0 client that asks for keep-alive has it confirmed in the answer.
    EXPECT_EQ(r.header.Get("Connection"), "keep-alive");
    c.Send("GET /twice HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // The same connection carries a second request after the first answer.
    EXPECT_EQ(c.ReadResponse().status, 201);
  }
  {
    // Fewer bytes than declared: the client can only learn of it by the connection's end.
    RawClient c(srv.addr());
    c.Send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
    bool eof = false;
    std::string all = c.ReadToEnd(&eof);
    EXPECT_TRUE(eof);
    // Only the 5 bytes written arrive. Ending the connection is the only way to tell the client
    // that 5 more will never come.
    EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "12345");
  }
}

TEST(Server, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.target == "/read") {
      w.Write("got " + ReadBody(r));
    } else {
      w.WriteHeader(413);
    }
  });
  RawClient c(srv.addr());
  c.Send("POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // "100 Continue" goes out only when the handler starts reading, and the client sends the body
  // only after it.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("data");
  EXPECT_EQ(c.ReadResponse().body, "got data");

  // A handler that refuses without reading: no "100 Continue", and the connection ends since
  // the client might still send the body.
  c.Send("POST /refuse HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  auto r = c.ReadResponse();
  // The handler answered 413 without reading, so no "100 Continue" was sent; the server then
  // closes because the body may still be coming.
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

TEST(Server, UnreadBodiesAreDrainedOrCostTheConnection) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ignored"); });
  RawClient c(srv.addr());
  // A small body the handler ignores is read and dropped by the server, which keeps the
  // connection, as the GET after it shows.
  std::string small = Pattern(100 * 1024);
  c.Send(fmt::format("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", small.size()));
  c.Send(small);
  EXPECT_EQ(c.ReadResponse().body, "ignored");
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "ignored");

  RawClient big(srv.addr());
  // Declares 10,000,000 bytes, far more than the server will read and drop on the handler's
  // behalf.
  big.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n");
  // The sender runs on its own thread so that the answer can be read meanwhile. It stops at its
  // first failed write, which follows the server's close, and the jthread joins when the test
  // ends.
  std::jthread sender([&] {
    std::string chunk = Pattern(64 * 1024);
    for (int i = 0; i < 150; ++i) {
      if (!big.conn().Write(chunk)) break;
    }
  });
  EXPECT_EQ(big.ReadResponse().body, "ignored");
  EXPECT_TRUE(big.Closed());
}

// A body still being read on another thread when the handler returns is broken off, so that
// the connection never has two readers.
TEST(Server, ABodyReadLeftRunningIsBrokenOffWhenTheHandlerReturns) {
  std::promise<Result<std::string>> read_result;
  std::jthread reader;
  std::promise<void> reading;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // The thread holds its own shared_ptr so the body stays alive after the handler returns.
    std::shared_ptr<Body> b = r.body;
    // The reader lives outside the handler, so it is joined at the end of the test rather than
    // when the handler returns.
    reader = std::jthread([&, b] {
      reading.set_value();
      read_result.set_value(ReadAll(*b));
    });
    reading.get_future().wait();
    std::this_thread::sleep_for(20ms);  // let the read block on the connection
    w.Write("early");
  });
  RawClient c(srv.addr());
  // Declares 100 bytes but sends only the 10 of "only ten b", so the body read blocks waiting for
  // the other 90.
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly ten b");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.body, "early");
  // The body's framing is broken once the read is cut off, so the connection cannot be reused.
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_TRUE(c.Closed());
  auto f = read_result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // The cut-off read ends with an error rather than hanging or returning partial data as complete.
  EXPECT_FALSE(f.get());
  reader.join();
}

TEST(Server, RequestStopFiresWhenTheVisitorGoesAway) {
  std::promise<Error> cause;
  TestServer srv([&](ResponseWriter&, Request& r) {
    // WaitFor returns true if the stop fires within 20 s.
    bool fired = r.stop.WaitFor(20s);
    cause.set_value(fired ? r.stop.Cause() : Error::New("not fired"));
  });
  {
    RawClient c(srv.addr());
    c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    // Gives the request time to reach the handler before the client hangs up.
    std::this_thread::sleep_for(50ms);
  }  // the visitor hangs up
  auto f = cause.get_future();
  // 15 s is shorter than the handler's 20 s wait, so a ready future means the hang-up fired the
  // stop, not the handler's timeout.
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  // The stop's cause is reported with this fixed text.
  EXPECT_EQ(f.get().Text(), "context canceled");
}

// A quick answer needs no second reader on its connection; a handler still running after a
// moment gets one, which is what notices a visitor who goes away.
TEST(Server, OnlyAHandlerThatRunsAWhileGetsTheVisitorWatch) {
  auto threads = [] {
    // Counts this process's threads by listing /proc/self/task, which exists only on Linux.
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  std::atomic<long> during_quick{-1}, during_slow{-1};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.url.path() == "/slow") {
      // Stays in the handler long enough for the watcher's delay to pass.
      std::this_thread::sleep_for(500ms);
      during_slow = threads();
    } else {
      during_quick = threads();
    }
    (void)w.Write("ok");
  });
  RawClient c(srv.addr());
  for (int i = 0; i < 3; ++i) {
    c.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(c.ReadUntil("ok").find("200 OK"), std::string::npos);
  }
  // The quick requests' delay comes due before the slow request's does, and is set again.
  std::this_thread::sleep_for(30ms);
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadUntil("ok").find("200 OK"), std::string::npos);
  // The slow handler sees exactly one thread more than a quick one: the watcher. The quick
  // requests left no watcher running behind them.
  EXPECT_EQ(during_slow.load(), during_quick.load() + 1);
}

TEST(Server, AbortCutsTheAnswerOff) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Write(Pattern(5000));
    // The flush sends the head with chunked framing and the first bytes before the abort.
    ASSERT_FALSE(Flush(w));
    // Abort returns true when it cuts the answer off; further writes then fail.
    EXPECT_TRUE(Abort(w));
    EXPECT_FALSE(w.Write("more"));
  });
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string all = c.ReadToEnd();
  EXPECT_NE(all.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(all.find(Pattern(5000)), std::string::npos);
  // Without the final zero-size chunk, the client cannot mistake the cut-off answer for a complete
  // one.
  EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos) << "the answer must not look complete";
}

// A handler that ends its answer early has it at the client while it still runs; the answer
// keeps the framing it would have had at the handler's return, and nothing more can be added.
// While the request body may still be read, the answer waits for the handler's return.
TEST(Server, EndSendsTheAnswerBeforeTheHandlerReturns) {
  std::promise<void> client_has_it;
  std::future<void> has_it = client_has_it.get_future();
  std::atomic<int> handled{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    // Counts requests in arrival order on the one connection, so n picks the case.
    int n = ++handled;
    if (n == 1) {
      w.Write("short answer");
      // End returns true the first time, with the body already sent; later writes and a second End
      // fail.
      ASSERT_TRUE(End(w));
      EXPECT_FALSE(w.Write("more"));
      EXPECT_FALSE(End(w));  // once only
      // Only a client that already read the answer lets this handler return.
      EXPECT_EQ(has_it.wait_for(30s), std::future_status::ready);
    } else if (n == 2) {
      // End is refused while the request body is still unread.
      EXPECT_FALSE(End(w)) << "the body is not read yet";
      EXPECT_EQ(ReadBody(r), "hello");
      w.Write("read: hello");
      EXPECT_TRUE(End(w));
    } else {
      w.Write("unread");
      // This request's body is unread, and the client waits to send it, so End is refused.
      EXPECT_FALSE(End(w));
    }
  });
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r1 = c.ReadResponse();
  client_has_it.set_value();
  EXPECT_EQ(r1.body, "short answer");
  // The 12 bytes of "short answer" keep the Content-Length framing they would have had at the
  // handler's return.
  EXPECT_EQ(r1.header.Get("Content-Length"), "12");
  // No Connection field: the connection stays open for the next request.
  EXPECT_FALSE(r1.header.Has("Connection"));

  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.ReadResponse().body, "read: hello");
  // An unread body that the client still waits to send for costs the connection, which the
  // answer must say: it was not ended early.
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto r3 = c.ReadResponse();
  EXPECT_EQ(r3.body, "unread");
  EXPECT_EQ(r3.header.Get("Connection"), "close");
  EXPECT_TRUE(c.Closed());
  // Confirms that all three requests reached the handler.
  EXPECT_EQ(handled.load(), 3);
}

TEST(Server, CloseEndsIdleBusyAndTakenOverConnections) {
  std::atomic<int> in_handlers{0};
  auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    ++in_handlers;
    if (r.target == "/hijack") {
      auto c = Hijack(w);
      ASSERT_TRUE(c);
      std::byte b[16];
      // Reads until the taken-over connection ends, which only the server's Close brings about
      // here.
      while ((*c)->Read(b)) {
      }
    } else {
      // Blocks until the request's stop fires, which Close must cause for this handler to return.
      r.stop.Wait();
    }
  });
  RawClient idle(srv->addr());
  RawClient busy(srv->addr());
  RawClient taken(srv->addr());
  busy.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  taken.Send("GET /hijack HTTP/1.1\r\nHost: h\r\n\r\n");
  // Polls for up to 1000 × 5 ms = 5 s until both handlers are running. The idle client never sends
  // a request.
  for (int i = 0; i < 1000 && in_handlers.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(in_handlers.load(), 2);
  srv->Close();
  EXPECT_TRUE(srv->serve_result().Is(base::Kind::Closed));
  // Serving ends with a Closed-kind error carrying this text.
  EXPECT_EQ(srv->serve_result().Text(), "http: Server closed");
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(busy.Closed());
  EXPECT_TRUE(taken.Closed());
}

TEST(Server, ErrorLogGetsHandlerFaults) {
  std::mutex mu;
  std::vector<std::string> lines;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        // The exception escapes the handler; the server logs it and ends the connection without an
        // answer.
        if (r.target == "/throw") throw std::runtime_error("boom");
        w.WriteHeader(200);
        // The second WriteHeader is logged as superfluous and the status stays 200.
        w.WriteHeader(500);
      },
      [&](Server& s) {
        s.error_log = [&](std::string_view l) {
          std::lock_guard lock(mu);
          lines.emplace_back(l);
        };
      });
  RawClient c(srv.addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 200);
  c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.Closed());
  std::lock_guard lock(mu);
  // Exactly two lines: the superfluous call and the exception.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "http: superfluous response.WriteHeader call");
  // Checks only the first 22 characters, up to the start of the client's address, whose remainder
  // and port vary.
  EXPECT_EQ(lines[1].substr(0, 22), "http: panic serving 12");
  EXPECT_NE(lines[1].find(": boom"), std::string::npos);
}

// curl, a client that owes nothing to this code, on one kept-alive connection.
TEST(Server, CurlReusesTheConnection) {
  std::atomic<int> conns{0};
  TestServer srv(Echo, [&](Server& s) { s.conn_context = [&](Conn&) { return std::any(++conns); }; });
  // -d makes both requests POSTs with the same body. -H 'Expect:' suppresses curl's Expect field,
  // so the body is sent at once. Both URLs are in one command so that curl can reuse the
  // connection, and 2>&1 puts curl's error text in the output.
  std::string cmd = fmt::format(
      "curl -s --max-time 20 -H 'Expect:' -d 'payload' {} {} 2>&1", srv.url("/one"), srv.url("/two?q=1"));
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns curl's exit status; 0 means both requests succeeded.
  ASSERT_EQ(pclose(p), 0) << out;
  // curl prints the two bodies back to back with no separator. srv.addr() is the Host value curl
  // sends.
  EXPECT_EQ(out, fmt::format("POST /one {0} payloadPOST /two?q=1 {0} payload", srv.addr()));
  // One connection served both requests.
  EXPECT_EQ(conns.load(), 1);
}

}  // namespace
}  // namespace ironwharf::net
