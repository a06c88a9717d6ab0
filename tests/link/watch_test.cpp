// The watch socket against the loopback WSS server, with a small stand-in for the main loop that
// steps `Told` the way the real one publishes it in told_cell.
#include "watch_support.hpp"

#include <future>

using namespace watch_test;

// `FakeLoop` starts at generation 40 and raises it before publishing, so the first reply taken is
// stamped 41.
TEST(WatchSocket, ToldReplyTakenIsStampedWithThePublishedGeneration) {
  ulo_test::WsTestServer srv;
  srv.on_connection([](ulo_test::WsPeer& p) {
    p.send_text(R"({"type":"reply","text":"a"})");
    p.send_text(R"({"type":"reply","text":"b"})");
    p.send_binary("xy");
    p.send_binary("zz");
    p.send_text(R"({"type":"lines","lines":[{"w":"x","a":1}]})");
    p.send_text(R"({"type":"finished"})");
    p.send_binary("late");  // no told reply in progress: dropped
    // With no told reply in progress this adds no message, so the queue holds a single finished.
    p.send_text(R"({"type":"finished"})");
    p.wait_closed();
  });
  Watcher w;
  w.start(srv.url());
  ASSERT_TRUE(w.loop->wait_count(4));
  // `wait_count` returns as soon as four messages are in. The pause gives a wrongly passed late
  // frame or second finished time to show up before the exact comparison.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kinds(w.loop->msgs()),
            (std::vector<std::string>{"told:a", "reply:b@41", "audio-started@41", "finished@41"}));
  auto audio = w.app->events_named("ulo:audio");
  // Both frames reach the page as events of their own, while the main queue hears just one
  // audio-started for the pair.
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].payload, R"({"gen":41,"data":"eHk="})");
  EXPECT_EQ(audio[1].payload, R"({"gen":41,"data":"eno="})");
  auto lines = w.app->events_named("ulo:lines");
  ASSERT_EQ(lines.size(), 1u);
  // The members were sent as w, a and come out sorted as a, w.
  EXPECT_EQ(lines[0].payload, R"([{"a":1,"w":"x"}])");
  EXPECT_EQ(srv.requests()[0].target, "/watch");
  // The token travels as the second entry of the protocol header.
  EXPECT_EQ(srv.requests()[0].protocol_header, "tolvex, tok");
}

// A loop that is not idle raises `count` and leaves `gen` as it was, and that is how the socket
// learns the offer was refused.
TEST(WatchSocket, ToldReplyNotTakenIsDroppedWholeUntilFinished) {
  ulo::log::Capture cap;
  ulo_test::WsTestServer srv;
  srv.on_connection([](ulo_test::WsPeer& p) {
    p.send_text(R"({"type":"reply","text":"a"})");
    p.send_text(R"({"type":"reply","text":"b"})");
    p.send_binary("xy");
    p.send_text(R"({"type":"finished"})");
    p.send_text(R"({"type":"reply","text":"c"})");
    p.wait_closed();
  });
  Watcher w;
  // Started signed out so that `idle` can be cleared before there is a link. With a token from the
  // start, the first reply might be taken before the next line runs.
  w.start(srv.url(), std::nullopt);
  w.loop->idle = false;  // the user is speaking
  w.token.set("tok");
  ASSERT_TRUE(w.loop->wait_count(2));
  std::this_thread::sleep_for(100ms);
  // "b" and the audio belong to the refused reply and leave no trace. Finished ends the refusal,
  // so "c" is offered anew.
  EXPECT_EQ(kinds(w.loop->msgs()), (std::vector<std::string>{"told:a", "told:c"}));
  EXPECT_TRUE(cap.contains("something told while the ulo was busy: not spoken"));
  EXPECT_TRUE(w.app->events_named("ulo:audio").empty());
}

TEST(WatchSocket, TaskStatesEmitAndFetchThePendingAction) {
  ulo_test::WsTestServer srv;
  srv.on_connection([](ulo_test::WsPeer& p) {
    p.send_text(R"({"type":"task","state":"waiting","text":"asks you"})");
    p.send_text(R"({"type":"task","state":"waiting"})");
    p.send_text(R"({"type":"task","state":"working","text":"w"})");
    p.send_text(R"({"type":"task","state":"done"})");
    p.send_text(R"({"type":"file","name":"r.txt","bytes":3,"data":"YWJj"})");
    p.send_text(R"({"type":"transcript","final":"x"})");
    p.wait_closed();
  });
  Watcher w;
  w.start(srv.url());
  // The file is sent after the four task messages, so once it is saved they have been handled too.
  // The wait is at most 1000 times 5 ms, about 5 seconds.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard l(w.rec->m);
      if (!w.rec->saved.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  auto tasks = w.app->events_named("ulo:task");
  // A state sent without text leaves `line` out of the payload instead of sending it empty.
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0].payload, R"({"running":true,"line":"asks you"})");
  EXPECT_EQ(tasks[1].payload, R"({"running":true})");
  EXPECT_EQ(tasks[2].payload, R"({"running":true,"line":"w"})");
  EXPECT_EQ(tasks[3].payload, R"({"running":false})");
  // The watch task writes the record, so it is read under its lock.
  std::lock_guard l(w.rec->m);
  // Four task messages make three fetches, and the last alone asks for an empty result to be
  // announced.
  EXPECT_EQ(w.rec->fetches, (std::vector<bool>{false, false, true}));
  EXPECT_FALSE(w.task_waiting->load());
  ASSERT_EQ(w.rec->saved.size(), 1u);
  EXPECT_EQ(w.rec->saved[0].dir, "/tmp/dl");
  EXPECT_EQ(w.rec->saved[0].name, "r.txt");
  EXPECT_EQ(w.rec->saved[0].bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // Task and file messages go to the app and the ports; nothing is put on the main queue for them.
  EXPECT_TRUE(w.loop->msgs().empty());
}

TEST(WatchSocket, LossInsideATakenReplyFinishesItBeforeTheRedial) {
  ulo::log::Capture cap;
  // Declared before the server, so it is destroyed after it and the handler's reference stays
  // valid.
  std::atomic<int> conn{0};
  ulo_test::WsTestServer srv;
  srv.on_connection([&](ulo_test::WsPeer& p) {
    if (++conn == 1) {
      p.send_text(R"({"type":"reply","text":"a"})");
      // Gives the fake loop time to take the reply before the link is lost, because a reply not
      // yet taken has no generation to finish with.
      std::this_thread::sleep_for(100ms);
      p.drop();
    } else {
      // The second link is held open so that the redial succeeds and adds no further failure.
      p.wait_closed();
    }
  });
  Watcher w;
  w.start(srv.url());
  ASSERT_TRUE(w.loop->wait_count(2));
  // The server never sent finished here. The socket makes it up from the loss, so the main loop is
  // not left inside a reply that cannot end.
  EXPECT_EQ(kinds(w.loop->msgs()), (std::vector<std::string>{"told:a", "finished@41"}));
  EXPECT_TRUE(cap.wait_for("watch socket: reading server stream"));
  EXPECT_TRUE(cap.wait_for("watch socket closed; dialling again in 1s"));
  // The clock is not paused in this test, so the 5 seconds must cover the real 1 second delay and
  // the dial.
  ASSERT_TRUE(srv.wait_requests(2, 5s));
  ASSERT_TRUE(w.app->wait_capture("stream failed"));
  auto c = w.app->captured();
  EXPECT_EQ(c[0].payload, R"({"mode":"watch","reason":"dropped"})");
}

TEST(WatchSocket, NotSignedInNoDialUntilSignIn) {
  ulo_test::WsTestServer srv;
  Watcher w;
  w.start(srv.url(), std::nullopt);
  // Nothing signals that a dial did not happen, so the test allows 300 ms for one and then counts
  // connections.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv.tcp_accepts(), 0u);
  w.token.set("tok");
  EXPECT_TRUE(srv.wait_tcp_accepts(1, 3s));
}

// Signing out ends the open link at once: nothing the server sends for the previous account is
// passed on, a told reply in progress is finished, and the next sign-in dials again.
TEST(WatchSocket, SignOutClosesTheLinkAndSignInDialsAgain) {
  std::atomic<int> conn{0};
  std::atomic<bool> signed_out{false};
  std::atomic<bool> first_closed{false};
  ulo_test::WsTestServer srv;
  srv.on_connection([&](ulo_test::WsPeer& p) {
    if (++conn == 1) {
      p.send_text(R"({"type":"reply","text":"a"})");
      while (!signed_out) std::this_thread::sleep_for(5ms);
      p.send_text(R"({"type":"reply","text":"old"})");
      p.send_text(R"({"type":"lines","lines":["old"]})");
      p.send_text(R"({"type":"task","state":"working","text":"old"})");
      first_closed = p.wait_closed(5s);
    } else {
      p.send_text(R"({"type":"reply","text":"new"})");
      p.wait_closed();
    }
  });
  Watcher w;
  w.start(srv.url());
  // `FakeLoop` answers a told reply before adding it to its list, so once this returns generation
  // 41 is published and the sign-out falls inside a taken reply.
  ASSERT_TRUE(w.loop->wait_count(1));
  w.token.set(std::nullopt);
  // Set after the token is cleared, so everything marked "old" is sent after the sign-out.
  signed_out = true;
  for (int i = 0; i < 1000 && !first_closed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(first_closed) << "the link stayed open after sign-out";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kinds(w.loop->msgs()), (std::vector<std::string>{"told:a", "finished@41"}));
  EXPECT_TRUE(w.app->events_named("ulo:lines").empty());
  EXPECT_TRUE(w.app->events_named("ulo:task").empty());
  // Still the first connection: while signed out the socket does not redial.
  EXPECT_EQ(srv.tcp_accepts(), 1u);

  w.token.set("tok");
  ASSERT_TRUE(w.loop->wait_count(3));
  // The new account's reply arrives as a fresh offer, with nothing carried over from generation
  // 41.
  EXPECT_EQ(kinds(w.loop->msgs()).back(), "told:new");
  EXPECT_EQ(srv.tcp_accepts(), 2u);
}

// The runtime's end ends the socket wherever it waits: for a sign-in, on the open link, for the
// main loop to take a told reply, and before a redial. The link's connection is closed with it.
TEST(WatchSocket, TheRuntimesEndEndsItWhereverItWaits) {
  enum class At { SignIn, Link, Told, Redial };
  for (At at : {At::SignIn, At::Link, At::Told, At::Redial}) {
    // A failure shows the place as a number: 0 sign-in, 1 link, 2 told, 3 redial.
    SCOPED_TRACE(static_cast<int>(at));
    ulo::log::Capture cap;
    std::promise<void> open;
    std::promise<bool> closed;
    std::atomic<int> conns{0};
    ulo_test::WsTestServer srv;
    srv.on_connection([&](ulo_test::WsPeer& p) {
      // The promises can be set once, and a second `set_value` would throw, so later connections
      // return before reaching them.
      if (++conns > 1) return;
      if (at == At::Told) p.send_text(R"({"type":"reply","text":"a"})");
      open.set_value();
      closed.set_value(p.wait_closed(10s));
    });
    Watcher w;
    w.loop_answers = at != At::Told;  // the told reply waits for a main loop that never takes it
    // The redial case dials a port where nothing listens, so its first attempt fails and the delay
    // begins.
    auto url = at == At::Redial ? "wss://127.0.0.1:" + std::to_string(ulo_test::closed_port()) : srv.url();
    w.start(url, at == At::SignIn ? std::nullopt : std::optional<std::string>("tok"));
    switch (at) {
    case At::SignIn:
      ASSERT_TRUE(wait_sleeping(0));
      break;
    case At::Link:
      ASSERT_EQ(open.get_future().wait_for(10s), std::future_status::ready);
      break;
    case At::Told:
      // The message is in the list but unanswered, so the socket is now waiting on the told cell.
      ASSERT_TRUE(w.loop->wait_count(1));
      break;
    case At::Redial:
      ASSERT_TRUE(cap.wait_for("watch socket closed; dialling again in 1s"));
      // The log line comes before the sleep, so seeing the line alone would not prove that the
      // socket is already waiting.
      ASSERT_TRUE(wait_sleeping(0));
      break;
    }
    // Stopped here and not left to the destructor, so that the checks below see the state after
    // the end.
    EXPECT_TRUE(w.stop());
    if (at == At::Link || at == At::Told) {
      auto f = closed.get_future();
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(f.get()) << "the link stayed open";
      EXPECT_TRUE(cap.contains("watch socket closed: the program is ending"));
    }
    // The server sees one connection where the case opens a link, and none for sign-in or redial,
    // which never reach it.
    EXPECT_EQ(srv.tcp_accepts(), at == At::Link || at == At::Told ? 1u : 0u);
  }
}

// The socket hears the main loop's answer to a told offer from the told cell itself: with the
// clock standing still the reply after it is stamped at once.
TEST(WatchSocket, ToldAnswerWakesTheSocketWithoutATimer) {
  ulo_test::WsTestServer srv;
  srv.on_connection([](ulo_test::WsPeer& p) {
    p.send_text(R"({"type":"reply","text":"a"})");
    p.send_text(R"({"type":"reply","text":"b"})");
    p.wait_closed();
  });
  Watcher w;
  w.loop_answers = false;  // this test answers by hand
  // Made after the `Watcher`, as the fixture requires. This test never advances it, so a socket
  // that polled on a timer would not notice the answer.
  PausedClock clock;
  w.start(srv.url());
  // The offer must be out before it is answered by hand, as the count is what marks a new answer.
  ASSERT_TRUE(w.loop->wait_count(1));
  w.loop->told->gen.store(41);  // the turn took it: the generation first, then the count
  w.loop->told->count.fetch_add(1);
  ASSERT_TRUE(w.loop->wait_count(2, 5s));
  EXPECT_EQ(kinds(w.loop->msgs()), (std::vector<std::string>{"told:a", "reply:b@41"}));
}
