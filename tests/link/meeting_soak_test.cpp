// The meeting link through 100 drops against the local Tolvex server. A drop loses what the
// server's kernel had acknowledged but the server had not read yet (the client cannot see that),
// and the link sends again what the kernel had not acknowledged, so that no such frame is lost.
// Frames the server read whose acknowledgement the client had not seen come twice. The test
// counts both, and checks for every drop that the frames lost there fit in what the server's
// kernel had acknowledged beyond what the server read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "link/link.hpp"
#include "platform/tcp_wire.hpp"
#include "link_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/http.hpp"
#include "session/peers.hpp"
#include "support/eventually.hpp"

using namespace ulo_lib::link;
using namespace link_test;
namespace rt = ulo::rt;

namespace {

constexpr std::size_t kSamples = 800;                    // 1600 bytes of PCM a frame
constexpr std::size_t kFrameBytes = 2 * kSamples;
constexpr std::uint64_t kFrameWire = kFrameBytes + 8;  // a client frame's header: 2 + 2 length + 4 mask

LinkFrame numbered(std::uint32_t seq) {
  std::vector<std::int16_t> s(kSamples, 0);
  s[0] = static_cast<std::int16_t>(seq & 0xFFFF);
  s[1] = static_cast<std::int16_t>(seq >> 16);
  return LinkFrame::audio(std::move(s));
}

std::uint32_t number_of(const std::string& pcm, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(pcm[at + i])); };
  return (b(0) | (b(1) << 8)) | ((b(2) | (b(3) << 8)) << 16);
}

// The test's own duplicates of the sockets this process holds to `port`, in the order they
// appeared: they keep each connection's kernel counts readable after the link let go of it.
struct SocketWatch {
  std::uint16_t port;
  std::set<ino_t> seen;
  std::vector<int> dups;

  void scan() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    std::vector<int> fds;
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
    ::closedir(d);
    for (int fd : fds) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || seen.count(st.st_ino)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
          ntohs(peer.sin_port) != port)
        continue;
      int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) continue;
      seen.insert(st.st_ino);
      dups.push_back(dup);
    }
  }
  ~SocketWatch() {
    for (int fd : dups) ::close(fd);
  }
};

}  // namespace

TEST(MeetingSoak, HundredDropsLoseNoFrameTheServersKernelHadNotAcknowledged) {
  constexpr int kDrops = 100;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);

  ulo_test::DevPeers peers;
  const std::string token = peers.mint_tokens().at("access_token").get<std::string>();
  const std::string ws = peers.ws();
  SocketWatch sockets{static_cast<std::uint16_t>(std::stoi(ws.substr(ws.rfind(':') + 1)))};
  auto loops = [&] { return peers.control("GET", "/connections?path=/loop"); };

  auto [link, out] = new_link_queue();
  auto [tx, rx] = rt::channel<LinkEvent>(kLinkEventRoom);
  auto url = link_url(ws, std::string_view("mode=meeting"), "1", "linux");
  rt::spawn([url, token, out = std::move(out), tx = std::move(tx)]() mutable {
    return keep_meeting_link(url, token_of(token), std::move(out), std::move(tx), std::chrono::milliseconds(10));
  });
  std::atomic<bool> events_ended{false};
  std::vector<std::string> event_names;
  // The link's "reconnected" events, counted for the test thread to wait on.
  std::mutex back_mu;
  std::condition_variable back_cv;
  int reconnected = 0;
  std::thread events([&, rx = std::move(rx)]() mutable {
    while (auto e = rx.recv_blocking()) {
      event_names.emplace_back(e->name());
      if (e->is<LinkEvent::Reconnected>()) {
        std::lock_guard l(back_mu);
        ++reconnected;
        back_cv.notify_all();
      }
    }
    events_ended = true;
  });

  // Frames stream out all along, as the microphone's would.
  const auto started = std::chrono::steady_clock::now();
  link.send(LinkFrame::text(R"({"type":"audio","rate":16000})"));
  std::atomic<bool> sending{true};
  std::atomic<std::uint32_t> sent{0};
  std::thread sender([&] {
    std::uint32_t seq = 0;
    while (sending) {
      link.send(numbered(seq++));
      sent = seq;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // However the test ends, the sender stops and the link ends, so both threads can be joined.
  struct Ending {
    std::function<void()> f;
    ~Ending() { f(); }
  } ending{[&] {
    sending = false;
    if (sender.joinable()) sender.join();
    link.close();
    if (events.joinable()) events.join();
  }};

  // The connection `n` (from 1) is open at the server: the first one as the server's record shows
  // it, each later one when the link reports itself back, which it does on the server's "meeting"
  // message on that connection. (The server's records hold every frame it received, so polling
  // them costs more with every drop, and a slow poll lets each connection carry more frames.)
  auto open_conn = [&](std::size_t n) {
    if (n == 1)
      return ulo_test::eventually(
          [&] {
            auto all = loops();
            return all.size() == 1 && all.back()["closed"].is_null();
          },
          std::chrono::seconds(20), [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    std::unique_lock l(back_mu);
    return back_cv.wait_for(l, std::chrono::seconds(20), [&] { return reconnected >= static_cast<int>(n - 1); }) &&
           reconnected == static_cast<int>(n - 1);
  };
  for (int i = 0; i < kDrops; ++i) {
    ASSERT_TRUE(open_conn(std::size_t(i + 1))) << "connection " << i + 1 << " did not open";
    sockets.scan();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 50)(rng)));
    // Every other drop comes from a busy server that had stopped reading first.
    int stall = i % 2 ? std::uniform_int_distribution<int>(20, 80)(rng) : 0;
    peers.control("POST", "/drop", {{"path", "/loop"}, {"stall", stall}});
  }
  ASSERT_TRUE(open_conn(std::size_t(kDrops + 1)));
  sockets.scan();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sending = false;
  sender.join();
  link.send(LinkFrame::text(R"({"type":"end"})"));
  ASSERT_TRUE(ulo_test::eventually([&] { return events_ended.load(); }, std::chrono::seconds(20)));
  events.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_FALSE(event_names.empty());
  EXPECT_EQ(event_names.back(), "finished");

  // What each connection's server read, in order, and how much of its stream it took.
  struct Conn {
    std::vector<std::uint32_t> seqs;
    std::uint64_t read = 0;   // bytes the server took from the connection
    std::uint64_t acked = 0;  // bytes its kernel acknowledged (the client's count)
  };
  // The server records a connection's end a moment after the link saw it: wait until every one
  // has its record, whose byte count the checks below need.
  nlohmann::json all;
  ASSERT_TRUE(ulo_test::eventually(
      [&] {
        all = loops();
        if (all.size() != std::size_t(kDrops + 1)) return false;
        for (auto& c : all)
          if (!c["closed"].is_object()) return false;
        return true;
      },
      std::chrono::seconds(10)))
      << "not every connection's end was recorded by the server";
  ASSERT_EQ(all.size(), std::size_t(kDrops + 1));
  ASSERT_EQ(sockets.dups.size(), std::size_t(kDrops + 1)) << "not every connection's socket was found";
  std::vector<Conn> conns;
  for (std::size_t c = 0; c < all.size(); ++c) {
    ulo::http::Request req;
    req.url = std::string(peers.info().at("control")) + "/connections/" + all[c]["id"].get<std::string>() + "/pcm";
    req.use_proxy = false;
    auto pcm = ulo::http::send_blocking(req);
    ASSERT_TRUE(pcm && pcm->status == 200);
    ASSERT_EQ(pcm->body.size() % kFrameBytes, 0u);
    Conn k;
    for (std::size_t at = 0; at < pcm->body.size(); at += kFrameBytes) k.seqs.push_back(number_of(pcm->body, at));
    k.read = all[c]["closed"].value("bytesRead", std::uint64_t(0));
    auto wire = ulo::platform::tcp_wire(sockets.dups[c]);
    ASSERT_TRUE(wire);
    k.acked = wire->acked;
    conns.push_back(std::move(k));
  }

  // Each frame's count at the server; a lost frame belongs to the drop after the last connection
  // that got a frame before it.
  const std::uint32_t total = sent;
  std::vector<int> got(total, 0);
  for (auto& k : conns)
    for (auto s : k.seqs)
      if (s < total) ++got[s];
  std::size_t duplicated = 0, lost = 0;
  std::map<std::size_t, std::uint64_t> lost_at;  // connection -> frames lost at its drop
  for (std::uint32_t s = 0; s < total; ++s) {
    if (got[s] > 1) duplicated += got[s] - 1;
    if (got[s] > 0) continue;
    ++lost;
    std::size_t owner = 0;
    for (std::size_t c = 0; c < conns.size(); ++c)
      if (!conns[c].seqs.empty() && conns[c].seqs.front() < s) owner = c;
    lost_at[owner]++;
  }
  std::printf("meeting soak: %d drops in %lld ms, %u frames sent, %zu lost, %zu sent twice\n", kDrops,
              static_cast<long long>(took.count()), total, lost, duplicated);
  for (auto& [c, n] : lost_at) {
    const auto unread = conns[c].acked > conns[c].read ? conns[c].acked - conns[c].read : 0;
    // The frame the server was in the middle of may be lost too: its start was read.
    EXPECT_LE(n * kFrameWire, unread + kFrameWire)
        << "connection " << c + 1 << ": " << n << " frames lost, but the server's kernel held only " << unread
        << " bytes it had acknowledged and the server had not read";
    EXPECT_NE(c, conns.size() - 1) << "frames lost on the last connection, which ended without a drop";
  }
}
