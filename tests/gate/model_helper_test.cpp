// The voice model in its helper process: the packets between program and helper, the helper's
// start and end, and (with the real model) that the helper judges as the model in the program
// does, says what a failed load says, and takes ONNX Runtime with it when the turn ends.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/test_speech.hpp"
#include "gate/model_helper.hpp"
#include "gate/judge_frames.hpp"
#include "gate/silero.hpp"
#include "lib/voice/sender.hpp"
#include "runtime/log.hpp"

using namespace ulo_lib;
using gate::HelperKind;
using gate::HelperPacket;
using ulo::log::Level;
using ulo::platform::HelperProcess;
using ulo::platform::PacketSocket;

namespace {

// Starts real child processes and checks from outside, through /proc, that none of them outlives
// its owner. A handle or model is usually held in an inner scope, whose end closes the socket and
// reaps the child, so the checks after the scope depend on that destruction. children() counts
// each direct child of this process, so a child left running by one test would also fail the later
// ones. The packet test alone needs no process.
const char* kApartUtterance = "Please write down a short note about the weather tomorrow morning";

// The processes this one started that are still there (zombies too), by their names.
std::vector<std::pair<int, std::string>> children() {
  // Each numeric directory in /proc is a process. One that ends between the listing and the open
  // leaves an empty text, which the search for the parentheses then skips.
  std::vector<std::pair<int, std::string>> out;
  const std::string self = std::to_string(::getpid());
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The name stands in parentheses and may hold spaces or parentheses itself, hence the first
    // '(' and the last ')'. From "12 (a) b) S 7" come the name "a) b", the state S and the parent
    // 7.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
  }
  return out;
}

// The kernel keeps at most 15 bytes of a process's name here, so a longer kHelperProgram would
// never match.
std::vector<int> helpers() {
  std::vector<int> out;
  for (auto& [pid, name] : children())
    if (name == gate::kHelperProgram) out.push_back(pid);
  return out;
}

// A loaded library shows up by its path among the process's mappings. The answer covers the whole
// process, so a runtime loaded here earlier and still mapped counts too.
bool maps_onnx_runtime() {
  std::ifstream f("/proc/self/maps");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  return text.find("libonnxruntime") != std::string::npos;
}

}  // namespace

TEST(HelperPackets, EveryKindRoundTripsAndMalformedPacketsAreRefused) {
  // The empty texts matter: a failure without a reason and a log line without target or message
  // are still valid packets, not malformed ones.
  const HelperPacket kinds[] = {
      {HelperKind::Ready},
      {HelperKind::Failed, 0.0f, "opening ONNX Runtime /x: no such file"},
      {HelperKind::Failed, 0.0f, ""},
      {HelperKind::Probability, 0.8125f},
      {HelperKind::Probability, 0.0f},
      {HelperKind::Log, 0.0f, "running the voice model: it broke", Level::Error, "ulo_lib::gate"},
      {HelperKind::Log, 0.0f, "", Level::Debug, ""},
  };
  for (const auto& p : kinds) {
    const auto bytes = gate::encode_helper_packet(p);
    auto back = gate::decode_helper_packet(bytes);
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, p) << bytes;
  }
  // The last two give their length because a plain literal would be cut at its first zero byte: L,
  // the level, seven letters, the zero and four letters make 14. The final one has no zero byte to
  // end its target.
  const std::string malformed[] = {
      "",
      "X",
      "R!",                                 // Ready carries nothing
      "P",                                  // a probability of no bytes
      "P123",                               // three bytes
      "P12345",                             // five
      "L",                                  // a log line without its level
      std::string("L\x09ulo_lib\0text", 14),  // a level past Debug
      std::string("L\x01no end of the target", 22),
  };
  for (const auto& m : malformed) EXPECT_FALSE(gate::decode_helper_packet(m)) << m;
}

TEST(HelperProcessStart, AProgramThatIsNotThereFailsWithTheSystemsReason) {
  auto h = HelperProcess::start("/nonexistent/ulo-voice-model", {});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "No such file or directory");
  // A failed start must not leave a zombie of the attempt either.
  EXPECT_TRUE(helpers().empty() && children().empty());
}

TEST(HelperProcessStart, TheHelperGetsItsSocketOnDescriptor3AndEndsWhenItCloses) {
  int pid = 0;
  {
    // The shell answers on descriptor 3 and then reads it until the program's end closes.
    auto h = HelperProcess::start("/bin/sh", {"-c", "printf hello >&3; cat <&3 >/dev/null"});
    ASSERT_TRUE(h.ok()) << h.error().message();
    pid = h->pid();
    std::string got;
    ASSERT_EQ(h->socket().receive(got, 30000), PacketSocket::Received::Packet);
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(h->socket().send("more"));
    // Only direct children count, so a cat forked by the shell does not make it two.
    EXPECT_EQ(children().size(), 1u);
  }
  // Reaped, not left a zombie.
  EXPECT_TRUE(children().empty());
  // Signal 0 only asks whether the process exists. A zombie still does, so a failure here also
  // proves the reaping.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(HelperProcessStart, TheHelperStartsWithNoSignalBlockedWhateverTheStarterBlocks) {
  // A child inherits the signal mask through fork and exec, so a block left in place would keep
  // SIGTERM from ever reaching the helper.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &before);
  // Python leaves the mask it was given as it is (a shell clears it).
  auto h = HelperProcess::start("/usr/bin/python3", {"-c", "import os, re; os.write(3, re.search(r'SigBlk:.*', "
                                                           "open('/proc/self/status').read()).group(0).encode())"});
  // Restored before the first ASSERT, which returns from the test when it fails and would leave
  // SIGTERM blocked for the tests after it.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(h.ok());
  std::string got;
  ASSERT_EQ(h->socket().receive(got, 30000), PacketSocket::Received::Packet);
  // One bit for each signal, in hex: an inherited block of SIGTERM, number 15, would read
  // 0000000000004000.
  EXPECT_EQ(got, "SigBlk:\t0000000000000000");
}

TEST(HelperProcessStart, AHelperThatDoesNotEndOnTheCloseIsKilled) {
  {
    // Ignored signals stay ignored across exec, and sleep never reads descriptor 3, so neither the
    // close nor a SIGTERM ends it.
    auto h = HelperProcess::start("/bin/sh", {"-c", "trap '' TERM HUP PIPE; printf up >&3; exec sleep 600"});
    ASSERT_TRUE(h.ok());
    std::string got;
    // Waiting for "up" makes sure the trap is set before the scope closes the socket.
    ASSERT_EQ(h->socket().receive(got, 30000), PacketSocket::Received::Packet);
  }
  EXPECT_TRUE(children().empty());
}

TEST(HelperProcessStart, ReceiveTellsATimeoutFromTheEnd) {
  // dd ends after a single read, so the helper lives until the send below and ends because of it.
  // The first receive therefore has to time out.
  auto h = HelperProcess::start("/bin/sh", {"-c", "dd bs=64 count=1 <&3 >/dev/null 2>&1"});
  ASSERT_TRUE(h.ok());
  std::string got;
  EXPECT_EQ(h->socket().receive(got, 50), PacketSocket::Received::TimedOut);
  ASSERT_TRUE(h->socket().send("go"));
  EXPECT_EQ(h->socket().receive(got, 30000), PacketSocket::Received::Ended);
  EXPECT_FALSE(h->socket().send("after the end"));  // no SIGPIPE: the test goes on
}

TEST(ApartModel, JudgesAsTheModelInThisProcessAndEndsWithIt) {
  auto speech = ulo_test::speech_16k(kApartUtterance);
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox is missing";
  std::vector<float> apart;
  {
    auto model = gate::load_voice_model_apart();
    ASSERT_TRUE(model.ok()) << model.error().chain();
    EXPECT_EQ(helpers().size(), 1u);
    apart = judge(**model, speech);
    // Asked before load_voice_model() below brings the runtime into this process, after which the
    // answer would mean nothing.
    EXPECT_FALSE(maps_onnx_runtime());
  }
  EXPECT_TRUE(children().empty());
  auto here = gate::load_voice_model();
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(apart, judge(**here, speech));
}

TEST(ApartModel, AFailedLoadInTheHelperSaysWhatTheLoadHereSays) {
  ulo_test::TempDir dir;
  auto missing = (dir.path() / "libonnxruntime.so.1").string();
  // Both loads run while the variable is set, so both look for the same missing file. It is unset
  // before the asserts, whose early return would leave it to later tests.
  setenv("TOLVEX_ORT_LIBRARY", missing.c_str(), 1);
  auto apart = gate::load_voice_model_apart();
  auto here = gate::load_voice_model();
  unsetenv("TOLVEX_ORT_LIBRARY");
  ASSERT_FALSE(apart.ok());
  ASSERT_FALSE(here.ok());
  EXPECT_EQ(apart.error().message(), here.error().message());
  EXPECT_TRUE(children().empty());
}

TEST(ApartModel, AHelperGoneMidTurnIsSaidOnceAndEveryLaterFrameIsSilence) {
  ulo::log::Capture cap;
  auto model = gate::load_voice_model_apart();
  ASSERT_TRUE(model.ok());
  auto pids = helpers();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  std::array<std::int16_t, gate::kFrame> frame{};
  // Three frames, so that a message repeated for each frame would be counted more than once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*model)->probability(frame), 0.0f);
  std::size_t said = 0;
  for (auto& l : cap.lines())
    if (l.message == "running the voice model: the voice model's helper ended") ++said;
  EXPECT_EQ(said, 1u);
  // This is the reset of the unique_ptr: it destroys the model, after which the killed helper must
  // be reaped as well.
  model->reset();
  EXPECT_TRUE(children().empty());
}

TEST(ApartModel, ASpokenTurnThroughTheSenderLeavesNoRuntimeHereAndNoHelperBehind) {
  auto speech = ulo_test::speech_16k(kApartUtterance);
  ASSERT_GT(speech.size(), 16000u);
  // Two seconds of silence at 16 kHz, so that the gate sees the speaker finish before the sound
  // ends.
  speech.insert(speech.end(), 16000 * 2, 0);
  auto [handle, out] = link::new_link_queue();
  auto [tx, rx] = ulo::rt::unbounded_channel<MicChunk>();
  ulo::log::Capture cap;
  std::thread sender([rx = std::move(rx), handle]() mutable { run_audio_sender(std::move(rx), handle); });
  for (std::size_t off = 0; off < speech.size(); off += 160) {
    auto end = std::min(speech.size(), off + 160);
    (void)tx.try_send(MicChunk{std::vector<std::int16_t>(speech.begin() + static_cast<long>(off),
                                                         speech.begin() + static_cast<long>(end)),
                               {},
                               16000});
  }
  // Closing the channel lets the sender run out of chunks and return; without it the join would
  // not come back.
  tx.reset();
  sender.join();
  EXPECT_TRUE(cap.contains("voice gate open"));
  EXPECT_TRUE(cap.contains("the speaker finished"));
  // That line is logged when no model could be loaded, so its absence shows that the helper did
  // the judging.
  EXPECT_FALSE(cap.contains("voice gate off"));
  EXPECT_FALSE(maps_onnx_runtime());
  EXPECT_TRUE(children().empty());
}
