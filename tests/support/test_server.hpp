#pragma once
// A scripted HTTP/1.1 server on loopback for tests: 127.0.0.1 on an ephemeral port, plain or
// TLS (with a TestCa), one thread per connection, every answer sent with "Connection: close".
//
// Answers are scripted. For each request, the server takes, in this order:
//   1. the next reply pushed with `push()` (a queue shared by all routes),
//   2. the route that matches the method and the path (without the query): a fixed reply, a
//      sequence (each request takes the next; the last one repeats) or a handler function,
//   3. otherwise "404 Not Found" with an empty body.
// Every request that was read completely is recorded (before it is answered), with its raw bytes.
//
//   ulo_test::TestServer srv;                                   // plain HTTP
//   ulo_test::TestServer tls(ulo_test::TestCa::shared());       // HTTPS, cert for 127.0.0.1
//   srv.route("GET", "/pending", Reply::json(200, R"({"id":"a"})"));
//   srv.route_seq("POST", "/pending", {Reply::empty(500), Reply::empty(204)});
//   srv.handle("POST", "/token", [](const Recorded& r) { return Reply::text(200, r.body); });
//   srv.push(Reply::stall_forever());                           // the next request hangs
//   ... call srv.url("/pending") ...
//   ASSERT_TRUE(srv.wait_for_requests(1));
//   auto r = srv.requests()[0];  r.method, r.target, r.header("authorization"), r.body
//
// Replies can stall before answering (for a time or until the server stops or the client
// leaves), cut the connection without an answer, redirect, or send raw bytes of their own.
// The destructor stops the server: it wakes stalled answers and joins every thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace ulo_test {

// One request as the server read it.
struct Recorded {
  std::string method;                                        // "GET"
  std::string target;                                        // path and query: "/a/b?x=1"
  std::string path;                                          // "/a/b"
  std::string query;                                         // "x=1" (empty when none)
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // decoded (Content-Length or chunked)
  std::string raw;                                           // every byte read, head and body as sent
  // First header of that name (case-insensitive); none when absent.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of that header name (case-insensitive), in order.
  std::vector<std::string> header_all(std::string_view name) const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string reason;                                        // empty: the standard phrase (none when unknown)
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, after the status line
  std::string body;                                          // Content-Length is added unless a header sets it
  std::chrono::milliseconds stall{0};                        // wait this long before answering
  bool stall_forever = false;  // never answer: hold the connection until the client leaves or the server stops
  bool cut = false;            // close the connection without answering
  std::chrono::milliseconds stall_after_head{0};  // wait between the head and the body
  std::optional<std::string> raw;                 // send exactly these bytes instead, then close

  static Reply empty(int code, std::string reason = {});  // no body
  static Reply text(int code, std::string body, std::string content_type = "text/plain");
  static Reply json(int code, std::string body);
  // `code` 301, 302, 303, 307 or 308 with the Location header.
  static Reply redirect(std::string location, int code = 302);
  static Reply stalled(std::chrono::milliseconds d, Reply then = Reply::empty(200));
  static Reply hang();            // stall_forever
  static Reply cut_connection();  // cut
  static Reply raw_bytes(std::string bytes);
  Reply&& with_header(std::string name, std::string value) &&;
};

class TestServer {
public:
  using Handler = std::function<Reply(const Recorded&)>;

  // Plain HTTP.
  TestServer();
  // HTTPS with the CA's server certificate (valid for 127.0.0.1, ::1 and localhost).
  explicit TestServer(const TestCa& ca);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (no trailing "/").
  std::string base_url() const;
  // base_url() + path ("/x" expected).
  std::string url(std::string_view path) const;

  // `method` "*" matches any method. A later call for the same method and path replaces it.
  void route(std::string method, std::string path, Reply reply);
  void route_seq(std::string method, std::string path, std::vector<Reply> replies);
  void handle(std::string method, std::string path, Handler handler);
  // Queues a reply for the next request, whatever its route.
  void push(Reply reply);
  // The answer when nothing matches (404 Not Found by default).
  void set_default(Reply reply);

  // Copies of the requests recorded so far, in the order they were read.
  std::vector<Recorded> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests were recorded. False when the time ran out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted, and TLS handshakes that failed (a client that refused the certificate).
  std::size_t connection_count() const;
  std::size_t handshake_failures() const;
  // Waits until at least `n` handshakes failed (the server may count one just after the client
  // has given up). False when the time ran out.
  bool wait_for_handshake_failures(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

private:
  struct Route {
    std::vector<Reply> seq;
    std::size_t next = 0;
    Handler handler;
  };
  class Conn;
  void start();
  void accept_loop();
  void serve(int fd);
  Reply pick(const Recorded& r);
  bool stopping() const;

  std::shared_ptr<SSL_CTX> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<Reply> queue_;
  std::optional<Reply> default_;
  std::vector<Recorded> recorded_;
  std::size_t connections_ = 0;
  std::size_t handshake_failures_ = 0;
};

// A loopback port that refuses connections (nothing listens on it).
std::uint16_t closed_port();

}  // namespace ulo_test
