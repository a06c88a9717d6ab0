/*
 * Makes real HTTP calls to servers on the loopback address and checks both ends: what the caller
 * gets back and what the server recorded. A test first sets the reply, by route, default or queue,
 * then sends with http::send_blocking or the awaitable http::send, and last reads the result and
 * the server's list of requests. Failed calls are told apart by the kind in their TransportFailure
 * payload. Helpers here own what outlives a single call: a temporary folder, a changed environment
 * variable, and a peer that holds its connection open.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/async.hpp"
#include "runtime/http.hpp"
#include "support/test_ca.hpp"
#include "support/test_server.hpp"

using namespace ulo;
using namespace std::chrono_literals;
using ulo_test::closed_port;
using ulo_test::Reply;
using ulo_test::TestServer;

namespace {

http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  // Bounds the call, so a server that never answers fails the test instead of hanging it.
  r.timeout = 10s;
  return r;
}

// Without a payload this records a test failure and then returns Other, so the caller needs no
// null check. A comparison with Other may then still match, but the test has already failed.
http::TransportFailure::Kind kind_of(const Error& e) {
  auto* f = e.find<http::TransportFailure>();
  EXPECT_NE(f, nullptr) << e.chain();
  return f ? f->kind : http::TransportFailure::Other;
}

// A folder of one test's own for the files it sends, removed with it.
class HttpFiles {
 public:
  HttpFiles() {
    auto pattern = (std::filesystem::temp_directory_path() / "ulo-http-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be a writable
    // string. dir_ is set only on success and stays empty otherwise, which the destructor relies
    // on.
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    EXPECT_FALSE(dir_.empty()) << "no temporary folder";
  }
  ~HttpFiles() {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // A copy would remove the folder while the first object still uses it.
  HttpFiles(const HttpFiles&) = delete;
  HttpFiles& operator=(const HttpFiles&) = delete;

  std::filesystem::path file(const std::string& name, const std::string& content) const {
    auto p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before the path is returned. Binary mode keeps line ends as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path dir_;
};

// Sets an environment variable for one scope, then puts the old value back.
struct EnvVar {
  std::string name;
  // nullopt means the variable was not set before, which is different from set to an empty text;
  // the destructor then unsets it.
  std::optional<std::string> old;
  EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer hold once setenv or unsetenv runs.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

}  // namespace

TEST(Http, GetSendsOurHeadersAndReadsTheAnswer) {
  TestServer srv;
  srv.route("GET", "/pending", Reply::json(200, R"({"id":"a"})").with_header("X-Trace", "t1"));
  // The escaped blank in the query must reach the server as written, neither decoded nor escaped
  // twice.
  auto req = get(srv.url("/pending?x=1&y=%20"));
  req.headers = {{"Authorization", "Bearer tok"}, {"X-Empty", ""}};
  auto r = http::send_blocking(req);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, R"({"id":"a"})");
  // Headers are looked up without regard to case: the server sent "X-Trace".
  EXPECT_EQ(r->header("x-trace"), "t1");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_FALSE(r->header("x-missing"));

  ASSERT_EQ(srv.request_count(), 1u);
  auto got = srv.requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/pending?x=1&y=%20");
  EXPECT_EQ(got.query, "x=1&y=%20");
  std::vector<std::string> names;
  for (const auto& h : got.headers) names.push_back(h.first);
  // Compares all names in order. Host and Accept come from curl and the caller's follow; any other
  // header curl might add, such as a User-Agent, would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept", "Authorization", "X-Empty"})) << got.raw;
  EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(got.header("Authorization"), "Bearer tok");
  // An empty value still arrives as a header and isn't dropped.
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_FALSE(got.header("Content-Type"));
  EXPECT_FALSE(got.header("Content-Length"));
  EXPECT_TRUE(got.body.empty());
}

TEST(Http, PostBodiesArriveExactlyWithTheirContentType) {
  TestServer srv;
  srv.set_default(Reply::empty(201));
  auto big = std::string(2 << 20, 'x');  // above curl's "Expect: 100-continue" threshold
  HttpFiles files;
  // The length is given because the text holds a zero byte: 5 letters, CR, LF, the zero and 3
  // letters make 11. Without it the string would end after 7.
  auto file = files.file("raw.bin", std::string("line1\r\n\0bin", 11));
  struct Case {
    const char* what;
    http::Request req;
    std::string body;
    // nullopt means the server must see no Content-Type at all, not an empty one.
    std::optional<std::string> content_type;
  };
  // Starts from a POST to the running server, and fill may change any part of it, as the PUT row
  // does with the method.
  auto with = [&](auto fill) {
    http::Request r;
    r.method = "POST";
    r.url = srv.url("/in");
    fill(r);
    return r;
  };
  // The big json row is just a run of "x", so it also shows that the json text goes out as given,
  // without being checked.
  std::vector<Case> cases = {
      {"json", with([](auto& r) { r.json = R"({"a":1})"; }), R"({"a":1})", "application/json"},
      {"json with own type", with([](auto& r) {
         r.json = "{}";
         r.headers = {{"Content-Type", "application/merge-patch+json"}};
       }),
       "{}", "application/merge-patch+json"},
      {"big json", with([&](auto& r) { r.json = big; }), big, "application/json"},
      {"form", with([](auto& r) {
         // The é is two bytes in UTF-8 and becomes %C3%A9. "/" and "~" are escaped too, while "*",
         // "-", "." and "_" stay as they are.
         r.form = std::vector<std::pair<std::string, std::string>>{
             {"grant_type", "refresh_token"}, {"a b", "x&y=z"}, {"u", "é/~*-._"}};
       }),
       "grant_type=refresh_token&a+b=x%26y%3Dz&u=%C3%A9%2F%7E*-._", "application/x-www-form-urlencoded"},
      {"raw", with([](auto& r) { r.body = "plain"; }), "plain", std::nullopt},
      {"empty", with([](auto&) {}), "", std::nullopt},
      {"file", with([&](auto& r) { r.body_file = file; }), std::string("line1\r\n\0bin", 11), std::nullopt},
      {"put json", with([](auto& r) {
         r.method = "PUT";
         r.json = "[1]";
       }),
       "[1]", "application/json"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the record of the row before, so that the count of 1 and the first request below
    // belong to this row.
    srv.clear_requests();
    auto r = http::send_blocking(c.req);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 201);
    ASSERT_EQ(srv.request_count(), 1u);
    auto got = srv.requests()[0];
    EXPECT_EQ(got.method, c.req.method);
    EXPECT_EQ(got.body, c.body);
    // Holds for the empty POST as well, which must say "Content-Length: 0".
    EXPECT_EQ(got.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(got.header("Content-Type"), c.content_type);
    // With an Expect header curl could wait for the server's go-ahead before sending the body; not
    // even the big body may bring it back.
    EXPECT_FALSE(got.header("Expect"));
  }
}

TEST(Http, MultipartEscapesNamesAndStreamsFiles) {
  TestServer srv;
  srv.route("POST", "/workspace/files", Reply::empty(201));
  HttpFiles files;
  auto file = files.file("notes.txt", "file body\n");
  http::Request req;
  req.method = "POST";
  req.url = srv.url("/workspace/files");
  // The parts cover the defaults. Plain data gets no type, a file without a filename takes the
  // last part of its path, and a file or named data without a type becomes
  // application/octet-stream. The second filename holds a quote and a line break that must not end
  // its header.
  req.multipart = std::vector<http::Part>{
      {.name = "kind", .data = "drop"},
      {.name = "file", .filename = "a\"b\r\nContent-Type: evil.txt", .content_type = "text/plain", .file = file},
      {.name = "file", .file = file},
      {.name = "blob", .filename = "x.bin", .data = std::string("\0\1", 2)},
  };
  auto r = http::send_blocking(req);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status_text(), "201 Created");
  auto got = srv.requests().at(0);
  auto type = got.header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // In the body each delimiter is the boundary from the header with two more dashes in front.
  auto boundary = "--" + type.substr(type.find('=') + 1);
  // Split the body into its parts.
  std::vector<std::string> parts;
  std::size_t pos = got.body.find(boundary);
  // Nothing may stand before the first delimiter, and the loop starts from it.
  ASSERT_EQ(pos, 0u);
  for (;;) {
    pos += boundary.size();
    // Two dashes right after a delimiter mark the last one.
    if (got.body.compare(pos, 2, "--") == 0) break;
    auto next = got.body.find(boundary, pos);
    // Stops the test if the closing delimiter is missing; the length below would otherwise be
    // computed from npos.
    ASSERT_NE(next, std::string::npos);
    // With a part of n bytes, next is pos + 2 + n + 2, so next - pos - 4 gives n back.
    parts.push_back(got.body.substr(pos + 2, next - pos - 4));  // without the CRLFs around
    pos = next;
  }
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "Content-Disposition: form-data; name=\"kind\"\r\n\r\ndrop");
  // The quote, CR and LF arrive as %22, %0D and %0A, so the "Content-Type: evil.txt" text stays
  // inside the filename and the real type is the one on the next line.
  EXPECT_EQ(parts[1],
            "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0AContent-Type: evil.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\nfile body\n");
  EXPECT_EQ(parts[2],
            "Content-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nfile body\n");
  EXPECT_EQ(parts[3],
            "Content-Disposition: form-data; name=\"blob\"; filename=\"x.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
                std::string("\0\1", 2));
  // The size is known before sending, so the body has a length and isn't chunked, even with files
  // in it.
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
}

TEST(Http, MissingFilesAndBadHeadersFailBeforeSending) {
  TestServer srv;
  auto missing = std::filesystem::temp_directory_path() / "ulo-no-such-file";
  http::Request a = get(srv.url("/x"));
  a.method = "POST";
  a.multipart = std::vector<http::Part>{{.name = "file", .file = missing}};
  http::Request b = get(srv.url("/x"));
  b.method = "POST";
  b.body_file = missing;
  http::Request c = get(srv.url("/x"));
  // The line break in the value would start a header of its own, so the request is refused.
  c.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  for (auto* req : {&a, &b, &c}) {
    auto r = http::send_blocking(*req);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r.error()), http::TransportFailure::Other);
  }
  // Counts connections and not requests, which proves that the three calls fail before they even
  // connect.
  EXPECT_EQ(srv.connection_count(), 0u);
}

TEST(Http, StatusTextUsesTheStandardPhrase) {
  TestServer srv;
  struct Case {
    Reply reply;
    std::uint16_t status;
    std::string reason;
    std::string text;
  };
  // reason is the phrase the server sent, or the standard one if it sent none. text ignores the
  // server's phrase: "Fine Thanks" is kept in reason, while the text says "200 OK". Codes without
  // a standard phrase, 299 and 599, get an empty reason and a placeholder text.
  std::vector<Case> cases = {
      {Reply::empty(204), 204, "No Content", "204 No Content"},
      {Reply::empty(413), 413, "Payload Too Large", "413 Payload Too Large"},
      {Reply::empty(299), 299, "", "299 <unknown status code>"},
      {Reply::empty(599), 599, "", "599 <unknown status code>"},
      {Reply::empty(200, "Fine Thanks"), 200, "Fine Thanks", "200 OK"},
      {Reply::raw_bytes("HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"), 404, "Not Found", "404 Not Found"},
      {Reply::raw_bytes("HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno"), 500, "Oops", "500 Internal Server Error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    srv.push(c.reply);
    auto r = http::send_blocking(get(srv.url("/s")));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->status_text(), c.text);
    // ok() covers the whole range from 200 to 299, so the unknown 299 counts as success.
    EXPECT_EQ(r->ok(), c.status >= 200 && c.status < 300);
  }
}

TEST(Http, HttpsTrustsTheTestCaOnlyWhenGiven) {
  const auto& ca = ulo_test::TestCa::shared();
  TestServer srv(ca);
  srv.route("GET", "/dev", Reply::json(200, R"({"dev":true})"));
  ASSERT_TRUE(srv.base_url().starts_with("https://127.0.0.1:"));

  auto req = get(srv.url("/dev"));
  req.extra_ca_pem = ca.ca_pem;
  auto ok = http::send_blocking(req);
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->body, R"({"dev":true})");

  // Without it (system roots only) and with another CA the certificate is refused.
  auto other = ulo_test::TestCa::make();
  // The empty optional leaves the system's roots alone to decide; the second value adds a CA that
  // did not sign this server's certificate.
  for (std::optional<std::string> extra : {std::optional<std::string>(), std::optional<std::string>(other.ca_pem)}) {
    auto r2 = get(srv.url("/dev"));
    r2.extra_ca_pem = extra;
    auto bad = http::send_blocking(r2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(kind_of(bad.error()), http::TransportFailure::Tls) << bad.error().chain();
    EXPECT_TRUE(
        fmt::format("{}", bad.error()).starts_with("error sending request for url (" + srv.url("/dev") + "): "));
  }
  // One request, from the first call: the refused ones ended in the handshake, before any request
  // was sent.
  EXPECT_EQ(srv.request_count(), 1u);
  // The server's side of a handshake may end after the client's call has returned, so this waits
  // for both failures instead of reading a count at once.
  EXPECT_TRUE(srv.wait_for_handshake_failures(2));
}

TEST(Http, TransportFailuresHaveTheirKindAndText) {
  TestServer srv;
  // Nobody listens on this port, so the connection is refused at once and no time-out is involved.
  auto port = closed_port();
  auto refused_url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto refused = http::send_blocking(get(refused_url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused.error()), http::TransportFailure::Connect);
  auto text = fmt::format("{}", refused.error());
  EXPECT_TRUE(text.starts_with("error sending request for url (" + refused_url + "): ")) << text;
  // The phrase is libcurl's own, so the caller's text must carry it through.
  EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;

  // A stall past the time-out.
  srv.push(Reply::hang());
  auto slow = get(srv.url("/slow"));
  // Replaces the 10 seconds from get() to keep the test short.
  slow.timeout = 300ms;
  auto timed_out = http::send_blocking(slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(kind_of(timed_out.error()), http::TransportFailure::Timeout) << timed_out.error().chain();

  // A connection cut without an answer, and one cut in the middle of the body.
  srv.push(Reply::cut_connection());
  // Promises 100 bytes and sends the 5 of "short". Both replies are queued, and the loop below
  // takes one per call.
  srv.push(Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"));
  for (int i = 0; i < 2; ++i) {
    auto cut = http::send_blocking(get(srv.url("/cut")));
    ASSERT_FALSE(cut);
    EXPECT_EQ(kind_of(cut.error()), http::TransportFailure::Other) << cut.error().chain();
  }

  // Not a full http(s) address: refused before any name is looked up.
  for (auto url : {"not a url", "pending", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    // The first two have no scheme and the others have one that is not allowed; file: matters
    // because curl itself could open local files.
    auto bad = http::send_blocking(get(url));
    ASSERT_FALSE(bad) << url;
    EXPECT_EQ(kind_of(bad.error()), http::TransportFailure::Other);
  }
}

TEST(Http, BodyLongerThanTheCapFails) {
  TestServer srv;
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are in hex, so "10" announces 16 bytes. Ten chunks make 160, above the cap of 100.
  for (int i = 0; i < 10; ++i) chunked += "10\r\n" + std::string(16, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    Reply reply;
  };
  // A declared length tells the size before the body comes, while a chunked body shows it only as
  // it is read; the cap must hold for both.
  std::vector<Case> cases = {{"declared length", Reply::text(200, std::string(1000, 'x'))},
                             {"chunked", Reply::raw_bytes(chunked)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv.push(c.reply);
    auto req = get(srv.url("/big"));
    req.max_body = 100;
    auto r = http::send_blocking(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(kind_of(r.error()), http::TransportFailure::TooLarge) << r.error().chain();
  }
  // At the cap is fine.
  srv.push(Reply::text(200, std::string(100, 'x')));
  auto req = get(srv.url("/big"));
  req.max_body = 100;
  auto r = http::send_blocking(req);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->body.size(), 100u);
}

// A peer that answers one request with the bytes it is given and then keeps the connection
// open, as a keep-alive server does, until the test ends.
class HoldingPeer {
public:
  // The port is left at 0, so the system picks a free one. Listening starts before the thread
  // does, so a client may connect as soon as the constructor returns, even if accept has not been
  // reached.
  explicit HoldingPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // Reads back the port the system chose, which url() needs.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the constructor's body, when the mutex, the condition and done_ are already built
    // although they are declared after thread_.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      // Reads up to the blank line that ends the head. A request body would not be waited for,
      // which is enough for the GETs sent here.
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, std::size_t(n));
      }
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      std::unique_lock l(m_);
      // The predicate also covers done_ being set before the wait begins. The 30 seconds are
      // longer than the 5 the caller allows, so the close below can't be what ends a passing call.
      cv_.wait_for(l, 30s, [this] { return done_; });
      ::close(c);
    });
  }
  // The order matters. done_ is set under the lock so the waiting thread can't miss it, and on
  // Linux the shutdown wakes an accept that no client ever reached. The socket is closed only
  // after the join, as its number could otherwise be reused while the thread still holds it.
  ~HoldingPeer() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p"; }

private:
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Content-Length as the lenient reading takes it: no value fails the call; one that frames the
// body as HTTP reads it still does, and a body cut short of it is a cut connection.
TEST(Http, LenientContentLengthNeverFailsTheCall) {
  // 11 bytes long; the lengths in the table are measured against it.
  const std::string body = "hello world";
  struct Case {
    const char* what;
    std::vector<std::string> lengths;  // the Content-Length headers sent
    std::string want;                  // the body read; empty: the call fails
  };
  // A value that isn't one plain number within 64 bits is ignored, and the body then runs to the
  // close. So "5" beside "10" gives all 11 bytes, while a lone "5" cuts the answer to "hello". A
  // lone "20" frames more than arrives and is the row that fails.
  const std::vector<Case> cases = {
      {"letters", {"abc"}, body},
      {"a minus sign", {"-1"}, body},
      {"a blank inside", {"1 2"}, body},
      {"a plus sign", {"+5"}, body},
      {"empty", {""}, body},
      {"beyond 64 bits", {"99999999999999999999999"}, body},
      {"two that differ", {"5", "10"}, body},
      {"two alike", {"11", "11"}, body},
      {"the right length", {"11"}, body},
      {"shorter than the body: the rest is not the answer's", {"5"}, "hello"},
      {"longer than the body: cut short", {"20"}, ""},
  };
  TestServer srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = Reply::text(200, body);
    // Each value is added as a header of its own, which is how the rows with two lengths are made.
    for (const auto& v : c.lengths) reply.headers.emplace_back("Content-Length", v);
    srv.push(std::move(reply));
    auto req = get(srv.url("/p"));
    req.lenient_content_length = true;
    std::string pieces;
    // The hook gets the body piece by piece, each time with the status and headers already known.
    // It holds pieces by reference, which works because send_blocking returns only after the
    // transfer has ended.
    req.on_body = [&](std::uint16_t status, const std::vector<http::Header>& headers, std::string_view piece) {
      EXPECT_EQ(status, 200);
      EXPECT_FALSE(headers.empty());
      pieces += piece;
    };
    auto r = http::send_blocking(req);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(kind_of(r.error()), http::TransportFailure::Other);
      // 20 promised less the 11 received leaves 9.
      EXPECT_NE(r.error().message().find("transfer closed with 9 bytes remaining to read"), std::string::npos)
          << r.error().chain();
      continue;
    }
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->body, c.want);
    // The hook must see the same bytes as the final body; with a length of 5, the rest may not
    // reach it either.
    EXPECT_EQ(pieces, c.want);
  }
  // The call asks the peer to close the connection after the answer.
  ASSERT_FALSE(srv.requests().empty());
  // Without a usable length only the close marks the end of the body, so a connection kept alive
  // would leave the call waiting.
  EXPECT_EQ(srv.requests().back().header("connection"), "close");

  // No Content-Length at all, and chunked bodies beside a bad one.
  const std::string raw_cases[] = {
      "HTTP/1.1 200 OK\r\n\r\nhello world",
      "HTTP/1.1 200 OK\r\nContent-Length: abc\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
  };
  for (const auto& raw : raw_cases) {
    srv.push(Reply::raw_bytes(raw));
    auto req = get(srv.url("/p"));
    req.lenient_content_length = true;
    auto r = http::send_blocking(req);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->body, body) << raw;
  }
}

// A peer that keeps the connection open: a framed body ends the call when it is in.
TEST(Http, LenientContentLengthEndsAFramedBodyWithoutWaitingForTheClose) {
  struct Case {
    std::string answer;
    std::string want;
  };
  // The last two have no body, so the call must end right after the head without waiting for a
  // first byte.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // A new peer for each row, since one answers a single request.
    HoldingPeer peer(c.answer);
    auto req = get(peer.url());
    // Far below the peer's 30 seconds: a call that waited for the close would run into this limit
    // and fail.
    req.timeout = 5s;
    req.lenient_content_length = true;
    auto r = http::send_blocking(req);
    ASSERT_TRUE(r) << c.answer << ": " << r.error().chain();
    EXPECT_EQ(r->body, c.want);
  }
}

TEST(Http, RedirectsAreFollowedOnlyWhenAsked) {
  TestServer srv;
  srv.route("GET", "/a", Reply::redirect("/b"));
  srv.route("GET", "/b", Reply::text(200, "here").with_header("X-Final", "1"));
  srv.route("GET", "/loop", Reply::redirect("/loop"));
  // Without follow_redirects the 302 itself is the answer, with its Location left for the caller
  // to read.
  auto plain = http::send_blocking(get(srv.url("/a")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("Location"), "/b");

  auto req = get(srv.url("/a"));
  req.follow_redirects = true;
  auto followed = http::send_blocking(req);
  ASSERT_TRUE(followed) << followed.error().chain();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(followed->header("X-Final"), "1");
  EXPECT_FALSE(followed->header("Location"));  // only the last answer's headers

  // The route points back to itself, so following it never reaches an answer. The kind is Other
  // and not Timeout, so it isn't the 10-second limit that ends the call.
  auto loop = get(srv.url("/loop"));
  loop.follow_redirects = true;
  auto r = http::send_blocking(loop);
  ASSERT_FALSE(r);
  EXPECT_EQ(kind_of(r.error()), http::TransportFailure::Other);
}

TEST(Http, ProxyFromTheEnvironmentUnlessSwitchedOff) {
  TestServer target, proxy;
  target.set_default(Reply::text(200, "direct"));
  proxy.set_default(Reply::text(200, "proxied"));
  // The lower-case name is used because libcurl does not read HTTP_PROXY for http addresses.
  EnvVar p1("http_proxy", proxy.base_url());
  // Either spelling, if set on the machine, could exempt the loopback address and send the call
  // straight to the target.
  EnvVar n1("NO_PROXY", std::nullopt), n2("no_proxy", std::nullopt);

  auto via = http::send_blocking(get(target.url("/x")));
  ASSERT_TRUE(via) << via.error().chain();
  EXPECT_EQ(via->body, "proxied");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, target.url("/x"));  // absolute form: a proxy request

  auto req = get(target.url("/x"));
  req.use_proxy = false;
  auto direct = http::send_blocking(req);
  ASSERT_TRUE(direct) << direct.error().chain();
  EXPECT_EQ(direct->body, "direct");
  // Still the one request from before, so the direct call did not touch the proxy.
  EXPECT_EQ(proxy.request_count(), 1u);

  // A proxy named by the caller wins over the environment.
  TestServer own;
  own.set_default(Reply::text(200, "own"));
  req.use_proxy = true;
  // http_proxy is still set at this point, so the answer "own" shows which of the two wins.
  req.proxy = own.base_url();
  auto named = http::send_blocking(req);
  ASSERT_TRUE(named) << named.error().chain();
  EXPECT_EQ(named->body, "own");
}

TEST(Http, AwaitableSendDoesNotHoldAWorker) {
  // Held by pointer so that the server can be stopped in the middle of the test.
  auto srv = std::make_unique<TestServer>();
  srv->route("GET", "/ok", Reply::text(200, "fine"));
  auto one = rt::block_on(http::send(get(srv->url("/ok"))));
  ASSERT_TRUE(one) << one.error().chain();
  EXPECT_EQ(one->body, "fine");

  // More hanging requests than workers: a worker must still be free for other tasks.
  srv->route("GET", "/hang", Reply::hang());
  // If a hanging call held its worker, all workers would be taken and the last two requests could
  // not go out.
  std::size_t n = rt::worker_count() + 2;
  std::vector<rt::JoinHandle<bool>> waiting;
  for (std::size_t i = 0; i < n; ++i)
    waiting.push_back(rt::spawn([url = srv->url("/hang")]() -> rt::Task<bool> {
      auto r = co_await http::send(get(url));
      // Yields whether the call got an answer at all, not whether its status was good.
      co_return r.ok();
    }));
  // The extra one is the call to /ok above. Reaching this count already shows that more calls are
  // under way than there are workers.
  ASSERT_TRUE(srv->wait_for_requests(n + 1));
  auto other = rt::spawn([]() -> rt::Task<int> { co_return 7; });
  EXPECT_EQ(other.wait(), std::optional<int>(7));
  // None has ended yet, so the task above did not get its worker from a call that had finished.
  for (auto& w : waiting) EXPECT_FALSE(w.is_finished());
  // Stopping the server ends the hanging connections: each call fails.
  srv.reset();
  for (auto& w : waiting) EXPECT_EQ(w.wait(), std::optional<bool>(false));
}

// Speaks to the server over a bare socket, because the test needs exact control of the chunks. The
// second chunk has an extension and the end has a trailer; neither may show up in the body.
TEST(TestServer, ReadsChunkedRequestBodies) {
  TestServer srv;
  srv.route("POST", "/c", Reply::text(200, "got"));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(srv.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req =
      "POST /c?q=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
  std::string answer;
  char buf[1024];
  // Reads until the server closes the connection, so this relies on the server doing so after its
  // answer.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ngot")) << answer;
  auto got = srv.requests().at(0);
  EXPECT_EQ(got.path, "/c");
  EXPECT_EQ(got.query, "q=1");
  EXPECT_EQ(got.body, "hello world");
  // raw keeps the bytes as they came, chunk sizes and trailer included, while body holds the
  // joined content.
  EXPECT_EQ(got.raw, req);
}
