// The sign-in's loopback listener against real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "oidc/oidc.hpp"
#include "runtime/async.hpp"
#include "runtime/task_group.hpp"

using namespace ulo_lib::oidc;
using namespace std::chrono_literals;
namespace rt = ulo::rt;

namespace {

// A plain client socket connected to the listener.
struct Client {
  int fd = -1;
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void send(std::string_view s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Everything until the peer closes (bounded).
  std::string read_all() {
    std::string out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

struct Listening {
  LoopbackListener listener;
  rt::JoinHandle<ulo::Result<BrowserRequest>> waiting;
  std::uint16_t port = 0;
};

Listening listen(WaitBounds b = {}) {
  auto l = LoopbackListener::bind();
  EXPECT_TRUE(l.ok());
  Listening out;
  out.port = l->port();
  out.listener = std::move(*l);
  // The listener lives in the task's frame until the wait ends.
  out.waiting = rt::spawn([lst = std::move(out.listener), b]() mutable -> rt::Task<ulo::Result<BrowserRequest>> {
    co_return co_await lst.wait_for_request(b);
  });
  return out;
}

}  // namespace

TEST(Loopback, BindsLoopbackAndNamesTheCallbackAddress) {
  auto l = LoopbackListener::bind();
  ASSERT_TRUE(l.ok()) << l.error().chain();
  EXPECT_NE(l->port(), 0);
  EXPECT_EQ(l->redirect_uri(), "http://127.0.0.1:" + std::to_string(l->port()) + "/callback");
}

TEST(Loopback, DeliversTheRequestAndTheAnswerReachesTheBrowser) {
  auto w = listen();
  Client c(w.port);
  ASSERT_GE(c.fd, 0);
  c.send("GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: t\r\n\r\n");
  auto got = w.waiting.wait();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->first_line, "GET /callback?code=c&state=s HTTP/1.1");
  rt::block_on(answer_browser(std::move((*got)->connection), std::string("https://x.example/signed-in#sub=1")));
  EXPECT_EQ(c.read_all(),
            "HTTP/1.1 302 Found\r\nLocation: https://x.example/signed-in#sub=1\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
  // One connection only: the listener is closed now.
  Client late(w.port);
  EXPECT_LT(late.fd, 0);
}

TEST(Loopback, SilentAndEmptyConnectionsDoNotEndTheWait) {
  WaitBounds b;
  b.read_timeout = 300ms;
  auto w = listen(b);
  Client closes(w.port);  // a speculative connection that gives up at once
  closes.close();
  Client silent(w.port);  // one that stays open and says nothing, past its read bound
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(w.waiting.is_finished());
  Client real(w.port);
  real.send("GET /callback?code=c&state=s HTTP/1.1\r\n\r\n");
  auto got = w.waiting.wait();
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().chain() : "");
  EXPECT_EQ((*got)->first_line, "GET /callback?code=c&state=s HTTP/1.1");
}

TEST(Loopback, ARequestLineInTwoPiecesIsReadWhole) {
  auto w = listen();
  Client c(w.port);
  c.send("GET /callback?code=c&st");
  std::this_thread::sleep_for(100ms);
  c.send("ate=s HTTP/1.1\r\n\r\n");
  auto got = w.waiting.wait();
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->first_line, "GET /callback?code=c&state=s HTTP/1.1");
}

TEST(Loopback, ReadIsBoundedInSizeAndTime) {
  WaitBounds b;
  b.read_timeout = 300ms;
  {
    auto w = listen(b);
    Client c(w.port);
    c.send("GET /" + std::string(6000, 'a'));
    auto got = w.waiting.wait();
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ((*got)->first_line.size(), 4096u);
  }
  {
    // Bytes without a line end: what arrived within the bound is taken.
    auto w = listen(b);
    Client c(w.port);
    c.send("GET /callback?code=c&state=s");
    auto got = w.waiting.wait();
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ((*got)->first_line, "GET /callback?code=c&state=s");
  }
}

TEST(Loopback, DeadlineEndsTheWaitAndClosesTheListener) {
  struct Paused {
    Paused() { rt::pause_time(); }
    ~Paused() { rt::resume_time(); }
  } paused;
  auto w = listen();
  for (int i = 0; i < 400 && rt::pending_sleeps() == 0; ++i) std::this_thread::sleep_for(5ms);
  rt::advance(299s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(w.waiting.is_finished());
  rt::advance(1s);
  auto got = w.waiting.wait();
  rt::resume_time();
  ASSERT_TRUE(got && !got->ok());
  const auto* why = got->error().find<WaitFailure>();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->kind, WaitFailure::Timeout);
  Client late(w.port);
  EXPECT_LT(late.fd, 0) << "a late browser finds nothing listening";
}

// The program's end: a sign-in that waits for the browser ends with its task's group, long before
// the deadline, and the port stops listening.
TEST(Loopback, TheGroupsStopEndsTheWaitAndClosesTheListener) {
  auto l = LoopbackListener::bind();
  ASSERT_TRUE(l.ok());
  const auto port = l->port();
  rt::TaskGroup group;
  auto waiting = group.spawn([lst = std::move(*l)]() mutable -> rt::Task<ulo::Result<BrowserRequest>> {
    co_return co_await lst.wait_for_request(WaitBounds{});
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished());
  group.stop();
  auto got = waiting.wait();
  ASSERT_TRUE(got && !got->ok());
  const auto* why = got->error().find<WaitFailure>();
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->kind, WaitFailure::Stopped);
  EXPECT_EQ(group.join(5s), 0u) << "the wait was left running";
  Client late(port);
  EXPECT_LT(late.fd, 0);
}

TEST(Loopback, FailurePageToAConnectionThatIsGoneIsHarmless) {
  auto w = listen();
  Client c(w.port);
  c.send("GET / HTTP/1.1\r\n\r\n");
  auto got = w.waiting.wait();
  ASSERT_TRUE(got && got->ok());
  c.close();
  rt::block_on(answer_browser(std::move((*got)->connection), std::nullopt));  // no SIGPIPE, no error
  SUCCEED();
}

// Any local process can reach the port: only the sign-in's own callback ends the wait. Everything
// else gets a plain 404 whole (not a reset) and the browser's real callback still gets through.
TEST(Loopback, WithTheStateOnlyTheOwnCallbackEndsTheWait) {
  WaitBounds b;
  b.read_timeout = 300ms;
  auto l = LoopbackListener::bind();
  ASSERT_TRUE(l.ok());
  const auto port = l->port();
  auto waiting = rt::spawn([lst = std::move(*l), b]() mutable -> rt::Task<ulo::Result<BrowserRequest>> {
    co_return co_await lst.wait_for_request(b, std::string("the-state"));
  });
  const char* refused[] = {
      "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: image/*\r\n\r\n",
      "GET /callback?code=c&state=forged HTTP/1.1\r\n\r\n",
      "GET /callback?code=c&state=THE-STATE HTTP/1.1\r\n\r\n",
      "GET /callback?error=access_denied HTTP/1.1\r\n\r\n",
      "GET /callback?code=c&state=the-state&state=other HTTP/1.1\r\n\r\n",
      "GET /other?code=c&state=forged HTTP/1.1\r\n\r\n",
      "GET /?code=c HTTP/1.1\r\n\r\n",
      "GET /other/path?error=access_denied&state=THE-STATE HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "garbage\r\n",
      "GET /callback?code=c&state=the-st",  // cut short: what came within the read bound
  };
  for (const char* request : refused) {
    Client c(port);
    ASSERT_GE(c.fd, 0) << request;
    c.send(request);
    EXPECT_EQ(c.read_all(), not_found_answer()) << request;
    EXPECT_FALSE(waiting.is_finished()) << request;
  }
  // A refused client that keeps its connection open does not hold the wait either.
  Client lingering(port);
  lingering.send("GET /favicon.ico HTTP/1.1\r\n\r\n");

  Client real(port);
  real.send("GET /callback?state=x&code=c&state=the-state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto got = waiting.wait();
  ASSERT_TRUE(got && got->ok()) << (got ? got->error().chain() : "");
  EXPECT_EQ((*got)->first_line, "GET /callback?state=x&code=c&state=the-state HTTP/1.1");
}

// The path adds nothing the state does not: this sign-in's state ends the wait wherever the browser
// was sent back, and the request then reads as it would on the redirect path (a code, the
// provider's refusal, or a request the parser refuses and the browser gets the failure page for).
TEST(Loopback, ThisSignInsStateEndsTheWaitOnAnyPath) {
  struct Case {
    const char* target;
    std::optional<CallbackRequest> reads_as;  // none: the parser refuses it
  };
  const Case cases[] = {
      {"/callback?code=c&state=the-state", CallbackRequest(CallbackCode{"c", "the-state"})},
      {"/?code=c&state=the-state", CallbackRequest(CallbackCode{"c", "the-state"})},
      {"/other/path?state=the-state&code=a%2Bb", CallbackRequest(CallbackCode{"a+b", "the-state"})},
      {"/callback/?code=c&state=forged&state=the-state", CallbackRequest(CallbackCode{"c", "the-state"})},
      {"/callback?error=access_denied&state=the-state", CallbackRequest(CallbackError{"access_denied"})},
      {"/other/path?code=c&error=server_error&state=the-state", CallbackRequest(CallbackError{"server_error"})},
      {"/favicon.ico?state=the-state", std::nullopt},
  };
  for (const auto& c : cases) {
    auto l = LoopbackListener::bind();
    ASSERT_TRUE(l.ok());
    const auto port = l->port();
    auto waiting = rt::spawn([lst = std::move(*l)]() mutable -> rt::Task<ulo::Result<BrowserRequest>> {
      co_return co_await lst.wait_for_request({}, std::string("the-state"));
    });
    // A stranger on the same path first: without the state it is refused and the wait goes on.
    Client stranger(port);
    ASSERT_GE(stranger.fd, 0);
    stranger.send(std::string("GET ") + c.target + "&state=forged HTTP/1.1\r\n\r\n");
    EXPECT_EQ(stranger.read_all(), not_found_answer()) << c.target;
    EXPECT_FALSE(waiting.is_finished()) << c.target;

    Client browser(port);
    ASSERT_GE(browser.fd, 0);
    const std::string line = std::string("GET ") + c.target + " HTTP/1.1";
    browser.send(line + "\r\nHost: 127.0.0.1\r\n\r\n");
    auto got = waiting.wait();
    ASSERT_TRUE(got && got->ok()) << c.target << ": " << (got ? got->error().chain() : "");
    EXPECT_EQ((*got)->first_line, line);
    auto parsed = parse_callback_request((*got)->first_line);
    if (c.reads_as) {
      ASSERT_TRUE(parsed.ok()) << c.target << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *c.reads_as) << c.target;
    } else {
      EXPECT_FALSE(parsed.ok()) << c.target;
    }
    // The listener is closed once the request is taken: no second callback is read.
    EXPECT_LT(Client(port).fd, 0) << c.target;
  }
}
