// The sign-in's loopback listener on 127.0.0.1 and its answers to the browser, on plain sockets.
//
// Waiting runs as a job on the blocking pool that polls the listener and every accepted
// connection; the sign-in task bounds it with the runtime's clock (so tests can pause time) and
// stops it through an eventfd. Browsers open speculative connections that send nothing, or close
// again: such a connection is dropped after its read bound and the wait goes on, so only a
// connection that actually sends a request ends it. Any local process can find the port: with
// the sign-in's state, a request that is not its callback (a favicon, a forged state) gets a
// plain 404 and the wait goes on, so that nobody but the browser can end a user's sign-in.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "oidc/oidc.hpp"
#include "runtime/runtime.hpp"
#include "platform/raw/sockets.hpp"
#include "platform/raw/files.hpp"

namespace ulo_lib::oidc {

using ulo::Error;
using ulo::Result;
namespace raw = ulo::platform::raw;

namespace {

Error sys_error(std::string_view what, int err) { return Error(fmt::format("{}: {}", what, std::strerror(err))); }

void close_fd(int& fd) {
  raw::close_fd(fd);
  fd = -1;
}

// How many silent connections are kept waiting at once; the oldest is dropped beyond that.
constexpr std::size_t kMaxPending = 32;

// How long a refused connection is read after its 404 before it is closed: closing with the
// request's rest unread would reset the connection before the client read the answer.
constexpr std::chrono::milliseconds kRefusedLinger{2000};

struct Pending {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string buf;
  bool refused = false;  // answered 404; read and dropped until it closes or its linger ends
};

// Answers a request that is not this sign-in's callback. The answer fits in a fresh socket's
// buffer, so the nonblocking write never holds the wait.
void refuse(Pending& p) {
  auto answer = not_found_answer();
  std::size_t sent = 0;
  (void)raw::send_some(p.fd, answer.data(), answer.size(), true, sent);
  raw::shut_down_sending(p.fd);
  p.refused = true;
  p.buf.clear();
  p.deadline = std::chrono::steady_clock::now() + kRefusedLinger;
}

struct WaitShared {
  int cancel_fd = -1;
  ~WaitShared() { close_fd(cancel_fd); }
};

// One read of a pending connection: into its request, or (refused) into nothing.
PendingRead read_pending(Pending& p, std::size_t max_request) {
  char chunk[4096];
  std::size_t room = p.refused ? sizeof chunk : std::min(max_request - p.buf.size(), sizeof chunk);
  std::size_t got = 0;
  int err = raw::receive_some(p.fd, chunk, room, false, got);
  if (err) return err == EAGAIN || err == EWOULDBLOCK || err == EINTR ? PendingRead::nothing : PendingRead::failed;
  if (got == 0) return PendingRead::closed;
  if (!p.refused) p.buf.append(chunk, got);
  return PendingRead::bytes;
}

// The poll's bound: until the nearest connection's deadline, or none (-1) without connections.
int next_wait_ms(const std::deque<Pending>& pending, std::chrono::steady_clock::time_point now) {
  int wait_ms = -1;
  for (auto& p : pending) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count();
    if (left < 0) left = 0;
    if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
  }
  return wait_ms;
}

// A new connection joins the waiting ones; beyond kMaxPending one goes, a refused one first, so
// that a flood of them cannot push out the browser.
void admit(std::deque<Pending>& pending, int fd, const WaitBounds& bounds) {
  if (pending.size() >= kMaxPending) {
    auto victim = std::find_if(pending.begin(), pending.end(), [](const Pending& p) { return p.refused; });
    if (victim == pending.end()) victim = pending.begin();
    close_fd(victim->fd);
    pending.erase(victim);
  }
  pending.push_back(Pending{fd, std::chrono::steady_clock::now() + bounds.read_timeout, {}});
}

// Runs on the blocking pool until a connection sent a request, accepting failed, or the task
// cancels through `cancel_fd` (then it gives an error nobody reads).
Result<BrowserRequest> wait_job(int listen_fd, int cancel_fd, WaitBounds bounds,
                                const std::optional<std::string>& state) {
  std::deque<Pending> pending;
  auto drop_all = [&] {
    for (auto& p : pending) close_fd(p.fd);
    pending.clear();
  };
  auto take = [&](std::size_t i) {
    Pending p = std::move(pending[i]);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    drop_all();
    return BrowserRequest{LoopbackConnection(p.fd), first_line_of(p.buf)};
  };

  for (;;) {
    std::vector<raw::Polled> fds;
    fds.push_back({cancel_fd});
    fds.push_back({listen_fd});
    for (auto& p : pending) fds.push_back({p.fd});

    int n = 0;
    if (int err = raw::wait_for_input(fds, next_wait_ms(pending, std::chrono::steady_clock::now()), n)) {
      if (err == EINTR) continue;
      drop_all();
      return Error("waiting for the browser", WaitFailure{WaitFailure::Callback})
          .context(sys_error("poll", err).message());
    }
    if (fds[0].any()) {
      drop_all();
      return Error("stopped", WaitFailure{WaitFailure::Timeout});
    }

    // Reads first (a request that is complete wins over new arrivals).
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < pending.size();) {
      auto& p = pending[k];
      const raw::Polled& re = fds[2 + k];
      const bool input = re.readable || re.hung_up || re.failed;
      const PendingRead read = input ? read_pending(p, bounds.max_request) : PendingRead::nothing;
      auto verdict = judge_pending(p.refused, read, p.buf, bounds.max_request, now >= p.deadline);
      if (verdict == PendingVerdict::done && state && !is_own_callback(first_line_of(p.buf), *state)) {
        refuse(p);
        verdict = PendingVerdict::keep;
      }
      if (verdict == PendingVerdict::done) return take(k);
      if (verdict == PendingVerdict::drop) {
        close_fd(p.fd);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(2 + k));
        continue;
      }
      ++k;
    }

    if (fds[1].readable) {
      int c = -1;
      if (int err = raw::accept_connection(listen_fd, c)) {
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        drop_all();
        return Error("accepting the browser's connection", WaitFailure{WaitFailure::Callback})
            .context(sys_error("accept", err).message());
      }
      admit(pending, c, bounds);
    } else if (fds[1].failed || fds[1].invalid) {
      drop_all();
      return Error("the sign-in listener failed", WaitFailure{WaitFailure::Callback});
    }
  }
}

}  // namespace

PendingVerdict judge_pending(bool refused, PendingRead read, std::string_view received, std::size_t max_request,
                             bool past_deadline) {
  const bool ended = read == PendingRead::closed || read == PendingRead::failed;
  if (refused) return ended || past_deadline ? PendingVerdict::drop : PendingVerdict::keep;
  if (read == PendingRead::bytes && (received.find('\n') != std::string_view::npos || received.size() >= max_request))
    return PendingVerdict::done;
  if (ended || past_deadline) return received.empty() ? PendingVerdict::drop : PendingVerdict::done;
  return PendingVerdict::keep;
}

LoopbackConnection& LoopbackConnection::operator=(LoopbackConnection&& o) noexcept {
  if (this != &o) {
    close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LoopbackConnection::~LoopbackConnection() { close_fd(fd_); }

LoopbackListener::LoopbackListener(LoopbackListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(std::exchange(o.port_, 0)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    port_ = std::exchange(o.port_, 0);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() { close_fd(fd_); }

std::string LoopbackListener::redirect_uri() const { return fmt::format("http://127.0.0.1:{}/callback", port_); }

Result<LoopbackListener> LoopbackListener::bind() {
  auto l = raw::listen_on_loopback(16);
  switch (l.step) {
    case raw::LoopbackListen::Done: break;
    case raw::LoopbackListen::Resolving: return Error(fmt::format("resolving 127.0.0.1: {}", l.resolve_error));
    case raw::LoopbackListen::Opening: return sys_error("opening the sign-in listener", l.err);
    case raw::LoopbackListen::Binding: return sys_error("binding the sign-in listener to 127.0.0.1", l.err);
    case raw::LoopbackListen::NoAddress: return Error("could not resolve to any address");
    case raw::LoopbackListen::ReadingPort: return sys_error("reading the sign-in listener's port", l.err);
  }
  LoopbackListener out;
  out.fd_ = l.fd;
  out.port_ = l.port;
  return out;
}

ulo::rt::Task<Result<BrowserRequest>> LoopbackListener::wait_for_request(WaitBounds bounds,
                                                                         std::optional<std::string> state) {
  if (fd_ < 0) co_return Error("the sign-in listener is closed", WaitFailure{WaitFailure::Callback});
  auto shared = std::make_shared<WaitShared>();
  if (int err = raw::open_wake_fd(shared->cancel_fd)) {
    close();
    co_return Error("waiting for the browser", WaitFailure{WaitFailure::Callback})
        .context(sys_error("eventfd", err).message());
  }
  auto job = ulo::rt::spawn_blocking([keep = shared, lfd = fd_, b = bounds, st = std::move(state)] {
    return wait_job(lfd, keep->cancel_fd, b, st);
  });

  auto race = ulo::rt::select(job, ulo::rt::sleep_for(bounds.deadline), ulo::rt::stop_signal().stopped());
  auto first = co_await race;
  std::optional<Result<BrowserRequest>> got;
  bool timed_out = false, stopped = false;
  if (first.index() == 0) {
    got = std::move(std::get<0>(first));
  } else {
    (first.index() == 1 ? timed_out : stopped) = true;
    raw::wake(shared->cancel_fd);
    got = co_await job;  // ends at once; a request that raced in is dropped with it
  }
  close();  // no second connection is accepted
  if (stopped) co_return Error("stopped while waiting for the browser", WaitFailure{WaitFailure::Stopped});
  if (timed_out) {
    co_return Error(fmt::format("deadline has elapsed: no browser came back within {} s", bounds.deadline.count()),
                    WaitFailure{WaitFailure::Timeout});
  }
  if (!got || !*got) {
    if (got && !*got) co_return got->error();
    co_return Error("waiting for the browser failed", WaitFailure{WaitFailure::Callback});
  }
  co_return std::move(**got);
}

ulo::rt::Task<void> answer_browser(LoopbackConnection connection, std::optional<std::string> location) {
  int fd = connection.release();
  if (fd < 0) co_return;
  // The job is made in a statement of its own: g++ 12 destroys a lambda temporary twice when it is
  // made inside a co_await expression that suspends.
  auto job = ulo::rt::spawn_blocking([fd, answer = browser_answer(location)] {
    // Blocking writes with a bound, so a browser that stops reading cannot hold the sign-in.
    raw::block_with_send_bound(fd, 10);
    std::size_t off = 0;
    while (off < answer.size()) {
      std::size_t n = 0;
      int err = raw::send_some(fd, answer.data() + off, answer.size() - off, false, n);
      if (err == EINTR) continue;
      if (err || n == 0) break;
      off += n;
    }
    raw::shut_down_sending(fd);
    // Closing with the rest of the request unread would reset the connection, and the browser
    // could show an error instead of the answer: read until the browser closes (bounded).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char sink[4096];
    std::size_t drained = 0;
    while (drained < 256 * 1024) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      raw::Polled p{fd};
      int n = 0;
      int err = raw::wait_for_input(std::span(&p, 1), static_cast<int>(left), n);
      if (err == EINTR) continue;
      if (err || n <= 0) break;
      std::size_t got = 0;
      err = raw::receive_some(fd, sink, sizeof sink, true, got);
      if (err == EINTR || err == EAGAIN) continue;
      if (err || got == 0) break;
      drained += got;
    }
    raw::close_fd(fd);
  });
  co_await job;
}

}  // namespace ulo_lib::oidc
