#pragma once
// The watch socket's test fixture: a stand-in for the main loop that steps `Told` the way the
// real one publishes it in told_cell, and a watch socket started with recording ports.
#include "support/paused_clock.hpp"
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "lib/watch/watch.hpp"
#include "link_support.hpp"
#include "runtime/log.hpp"
#include "support/fake_app.hpp"
#include "support/own_runtime.hpp"

namespace watch_test {

using namespace ulo_lib;
using namespace link_test;
namespace rt = ulo::rt;
namespace input = ulo_lib::turn::input;

using ulo_test::PausedClock;

// Takes the main queue's messages; a `Told` is taken (new generation published) while `idle`.
// While `answers` is false a `Told` is read and left unanswered, as by a loop that is stuck.
struct FakeLoop {
  MsgReceiver rx;
  ToldCellPtr told = std::make_shared<ToldCell>();
  std::atomic<bool> idle{true};
  std::atomic<bool> answers{true};
  std::atomic<bool> stop{false};
  std::uint64_t gen = 40;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<turn::Msg> seen;
  std::thread th;

  explicit FakeLoop(MsgReceiver r) : rx(std::move(r)) {
    th = std::thread([this] {
      while (!stop) {
        auto msg = rx.recv_blocking_for(20ms);
        if (!msg) continue;
        if (std::holds_alternative<input::Told>(msg->event) && answers) {
          if (idle) told->gen.store(++gen);  // the generation first, then the count
          told->count.fetch_add(1);
        }
        std::lock_guard l(m);
        seen.push_back(std::move(*msg));
        cv.notify_all();
      }
    });
  }
  ~FakeLoop() {
    stop = true;
    th.join();
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds d = 10s) const {
    std::unique_lock l(m);
    return cv.wait_for(l, d, [&] { return seen.size() >= n; });
  }
  std::vector<turn::Msg> msgs() const {
    std::lock_guard l(m);
    return seen;
  }
};

inline rt::Task<void> done_task() { co_return; }

// What the ports saw. Shared with the watch task.
struct Record {
  std::mutex m;
  std::vector<bool> fetches;
  struct Saved {
    std::string dir, name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Saved> saved;
};

// Ports that record what the watch socket asks of them; the link trusts the test CA.
struct RecordingPorts : WatchPorts {
  std::shared_ptr<Record> rec;
  explicit RecordingPorts(std::shared_ptr<Record> r) : rec(std::move(r)) {}
  link::TokenRequest token_request() override { return token_of("tok"); }
  rt::Task<void> fetch_pending(bool announce_empty) override {
    {
      std::lock_guard l(rec->m);
      rec->fetches.push_back(announce_empty);
    }
    return done_task();
  }
  ulo::Result<std::filesystem::path> downloads_dir() override { return std::filesystem::path("/tmp/dl"); }
  void save_task_file(ulo::Result<std::filesystem::path> dir, std::string name, std::vector<std::uint8_t> b) override {
    std::lock_guard l(rec->m);
    rec->saved.push_back({dir ? dir->string() : "", std::move(name), std::move(b)});
  }
  link::DialSettings dial_settings() override { return trusting_test_ca(); }
};

// The watch socket on a runtime of its own, which the fixture shuts down first when it goes: the
// socket ends there, before anything it uses. Make it before a PausedClock.
struct Watcher {
  ulo_test::OwnRuntime own;
  std::shared_ptr<ulo_test::FakeApp> app = std::make_shared<ulo_test::FakeApp>();
  TokenWatch token{std::optional<std::string>("tok")};
  Flag task_waiting = make_flag(false);
  std::unique_ptr<FakeLoop> loop;
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  bool loop_answers = true;  // the fake main loop takes told replies

  void start(const std::string& server, std::optional<std::string> initial_token = "tok") {
    token.set(std::move(initial_token));
    auto [tx, rx] = rt::channel<turn::Msg>(kMainQueueRoom);
    loop = std::make_unique<FakeLoop>(std::move(rx));
    loop->answers = loop_answers;
    auto ports = std::make_shared<RecordingPorts>(rec);
    handle = rt::spawn([app = app, server, token = token, tx = tx, tw = task_waiting, told = loop->told, ports]() {
      return watch_socket(app, server, token, tx, tw, told, ports);
    });
  }
  // Shuts the runtime down: true when the socket and every task it started have ended.
  bool stop() {
    bool all_ended = own.shut_down();
    return all_ended && (!handle.valid() || handle.is_finished());
  }
  ~Watcher() { EXPECT_TRUE(stop()) << "the watch socket or its link outlived the test"; }

  rt::JoinHandle<void> handle;
};

inline std::string kind_of(const turn::Msg& m) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, input::Told>) return "told:" + e.text;
        else if constexpr (std::is_same_v<E, input::Reply>) return "reply:" + e.text;
        else if constexpr (std::is_same_v<E, input::AudioStarted>) return "audio-started";
        else if constexpr (std::is_same_v<E, input::Finished>) return "finished";
        else return "other";
      },
      m.event);
}

inline std::vector<std::string> kinds(const std::vector<turn::Msg>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(kind_of(m) + (m.gen ? "@" + std::to_string(*m.gen) : ""));
  return out;
}

}  // namespace watch_test
