// What one large server message costs the link: a message over the size cap is refused from its
// frame's header, without its payload being read in, and the memory a large message took is
// given back once the link has handled it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "link/link.hpp"
#include "link_support.hpp"
#include "runtime/memory.hpp"
#include "support/raw_ws_server.hpp"

using namespace ulo_lib::link;
using namespace link_test;

namespace {

constexpr std::uint64_t kMB = 1u << 20;

// A frame header written by hand: FIN, the opcode (0 continuation, 1 text, 2 binary) and the
// payload's length, unmasked as a server sends it.
std::string frame_head(bool fin, std::uint8_t opcode, std::uint64_t len) {
  std::string h;
  h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (len < 126) {
    h.push_back(static_cast<char>(len));
  } else if (len < 65536) {
    h.push_back(126);
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len & 0xFF));
  } else {
    h.push_back(127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  }
  return h;
}

// One frame of a scripted message: its header, then `len` payload bytes taken from `fill`
// (repeated), sent in pieces until all went or the client stopped taking them.
struct RawFrame {
  bool fin;
  std::uint8_t opcode;
  std::uint64_t len;
  std::string fill = "x";
};

// Sends the frames; gives the count of payload bytes the client's side took.
std::uint64_t send_frames(ulo_test::RawWsPeer& p, const std::vector<RawFrame>& frames) {
  std::uint64_t sent = 0;
  for (const auto& f : frames) {
    if (!p.send_raw(frame_head(f.fin, f.opcode, f.len))) return sent;
    std::string piece;
    while (piece.size() < 256 * 1024) piece += f.fill;
    for (std::uint64_t left = f.len; left > 0;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (!p.send_raw(std::string_view(piece).substr(0, n))) return sent;
      sent += n;
      left -= n;
    }
  }
  return sent;
}

// The resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(LinkMemory, AMessageOverTheCapIsRefusedFromItsFrameHeader) {
  // The default cap (64 MB) against messages of 100 MB: the frame's header says how long it is,
  // so the link refuses it before taking its payload in.
  struct Case {
    const char* name;
    std::vector<RawFrame> frames;
  } cases[] = {
      {"one binary frame of 100 MB", {{true, 2, 100 * kMB, std::string(1, '\0')}}},
      {"one text frame of 100 MB", {{true, 1, 100 * kMB}}},
      {"a first piece, then a last one of 100 MB", {{false, 2, 4096}, {true, 0, 100 * kMB}}},
  };
  for (auto& c : cases) {
    std::atomic<std::uint64_t> sent{0};
    ulo_test::RawWsServer srv;
    srv.on_connection([&](ulo_test::RawWsPeer& p) {
      sent = send_frames(p, c.frames);
      p.wait_closed();
    });
    auto s = open_link(DialSettings{}, srv.url("/loop?mode=chat"));
    auto evs = s.events.until_end(60s);
    auto* e = failure_of(evs);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->message(), "decoding server message") << c.name << ": " << e->chain();
    EXPECT_NE(e->chain().find("message too large (over 67108864 bytes)"), std::string::npos) << e->chain();
    EXPECT_EQ(link_error_kind(*e), "protocol") << c.name;
    // What the kernels of both ends buffer is a few MB; a link that read the payload up to the
    // cap before refusing would have taken 64 MB.
    for (int i = 0; i < 500 && sent == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LT(sent.load(), 32 * kMB) << c.name;
  }
}

TEST(LinkMemory, TheMemoryOfALargeMessageIsGivenBackOnceHandled) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator keeps freed memory for a while";
#endif
  // Messages the link reads whole and lets go itself: one it skips (a type it does not know) and
  // one in small pieces that passes the cap only when most of it is in.
  std::string pad = R"({"type":"unheard","pad":")";
  struct Case {
    const char* name;
    std::vector<RawFrame> frames;
    bool refused;
  } cases[] = {
      {"a skipped message of 48 MB", {{false, 1, pad.size(), pad}, {false, 0, 48 * kMB}, {true, 0, 2, R"("})"}}, false},
      {"a message in 1 MB pieces past the cap", std::vector<RawFrame>(), true},
  };
  cases[1].frames.push_back({false, 2, kMB, std::string(1, '\0')});
  for (int i = 0; i < 69; ++i) cases[1].frames.push_back({i == 68, 0, kMB, std::string(1, '\0')});

  // The program's own heap settings, made first thing at its start.
  ulo::rt::tune_memory();
  for (auto& c : cases) {
    // A first small link, so that what every link holds anyway is counted in the baseline.
    {
      ulo_test::RawWsServer warm;
      warm.on_connection([](ulo_test::RawWsPeer& p) {
        p.send_text(R"({"type":"finished"})");
        p.wait_closed();
      });
      auto w = open_link(DialSettings{}, warm.url("/loop?mode=chat"));
      w.events.until_end();
    }
    const auto before = resident_bytes();
    {
      ulo_test::RawWsServer srv;
      srv.on_connection([&](ulo_test::RawWsPeer& p) {
        send_frames(p, c.frames);
        p.send_text(R"({"type":"finished"})");
        p.wait_closed();
      });
      auto s = open_link(DialSettings{}, srv.url("/loop?mode=chat"));
      auto evs = s.events.until_end(60s);
      if (c.refused) {
        auto* e = failure_of(evs);
        ASSERT_TRUE(e) << c.name;
        EXPECT_NE(e->chain().find("message too large"), std::string::npos) << e->chain();
      } else {
        EXPECT_EQ(names(evs), std::vector<std::string>{"finished"}) << c.name;
      }
    }
    const auto after = resident_bytes();
    const auto grown = after > before ? after - before : 0;
    EXPECT_LT(grown, 16 * kMB) << c.name << ": " << before / kMB << " MB before, " << after / kMB << " MB after";
  }
}
