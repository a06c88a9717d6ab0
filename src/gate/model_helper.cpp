/*
 * Runs the voice model in a helper process and makes it look like an ordinary VoiceModel. Starting
 * and waiting are separate steps, so a caller can start the helper early and do other work while
 * the model loads. Once the helper reports Ready, its process moves into the model object, which
 * then trades one frame for one probability over the socket. Log packets may arrive during either
 * wait and are passed to the program's log.
 */
#include "gate/model_helper.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/process.hpp"
#include "platform/raw/files.hpp"
#include "runtime/log.hpp"

namespace ulo_lib::gate {

namespace {

namespace log = ulo::log;
using ulo::platform::PacketSocket;

// Loading ONNX Runtime and the model takes 50-150 ms; a loaded machine can take seconds more.
constexpr int kReadyBoundMs = 30000;
// One frame takes well under a millisecond.
constexpr int kAnswerBoundMs = 5000;

// A line the helper logged goes into the program's log as if logged here.
void write_forwarded(const HelperPacket& p) { log::write(p.level, p.target, p.text); }

class HelperVoiceModel final : public VoiceModel {
public:
  explicit HelperVoiceModel(ulo::platform::HelperProcess helper) : helper_(std::move(helper)) {}

  // Sends the frame and blocks until its probability arrives. Each receive has its own 5 s bound,
  // so a forwarded log line starts the wait afresh. Any failure goes through lose(), after which
  // no frame is sent again and the gate sees silence instead of an error.
  float probability(std::span<const std::int16_t, kFrame> frame) override {
    if (lost_) return 0.0f;
    std::string bytes(kHelperFrameBytes, '\0');
    std::memcpy(bytes.data(), frame.data(), kHelperFrameBytes);
    if (!helper_.socket().send(bytes)) return lose("the voice model's helper ended");
    std::string answer;
    for (;;) {
      switch (helper_.socket().receive(answer, kAnswerBoundMs)) {
        case PacketSocket::Received::TimedOut:
          return lose("the voice model's helper did not answer within 5 s");
        case PacketSocket::Received::Ended:
          return lose("the voice model's helper ended");
        case PacketSocket::Received::Packet:
          // Leaves only the switch; the packet is decoded below it.
          break;
      }
      auto p = decode_helper_packet(answer);
      if (p && p->kind == HelperKind::Log) {
        write_forwarded(*p);
        continue;
      }
      if (p && p->kind == HelperKind::Probability) return p->probability;
      return lose("the voice model's helper answered out of turn");
    }
  }

private:
  // As when the model fails in this process: said once, and every later frame is silence.
  float lose(std::string_view why) {
    log::error(log::kGate, "running the voice model: {}", why);
    lost_ = true;
    // Answers carry no frame number, so a late one would be taken for the next frame's; closing
    // the socket rules that out.
    helper_.socket().close();
    return 0.0f;
  }

  ulo::platform::HelperProcess helper_;
  bool lost_ = false;
};

}  // namespace

std::vector<std::string> voice_model_helper_places() {
  std::vector<std::string> out;
  if (auto self = ulo::platform::running_program(); !self.empty())
    out.push_back((std::filesystem::path(self).parent_path() / kHelperProgram).string());
  const std::string built = ULO_VOICE_MODEL_HELPER_BUILT;
  // The built path is left out when it equals the one beside the program, so the error text for a
  // missing helper names no place twice.
  if (!built.empty() && (out.empty() || out.front() != built)) out.push_back(built);
  return out;
}

ulo::Result<StartedHelper> start_voice_model_helper() {
  const auto places = voice_model_helper_places();
  std::string program;
  for (const auto& p : places)
    if (ulo::platform::raw::is_executable(p)) {
      program = p;
      break;
    }
  if (program.empty())
    return ulo::Error(fmt::format("no voice model helper ({})", fmt::join(places, ", ")));
  auto helper = ulo::platform::HelperProcess::start(program, {});
  if (!helper) return ulo::Error(fmt::format("starting the voice model's helper {}: {}", program, helper.error().message()));
  return StartedHelper{std::move(*helper), std::move(program)};
}

// Takes the helper by value, so every error return drops it. A Probability here is out of turn,
// since no frame has been sent yet.
ulo::Result<std::unique_ptr<VoiceModel>> ready_voice_model(StartedHelper helper) {
  const std::string& program = helper.program;
  std::string answer;
  for (;;) {
    switch (helper.process.socket().receive(answer, kReadyBoundMs)) {
      case PacketSocket::Received::TimedOut:
        return ulo::Error(fmt::format("the voice model's helper {} was not ready within {} s", program, kReadyBoundMs / 1000));
      case PacketSocket::Received::Ended:
        return ulo::Error(fmt::format("the voice model's helper {} ended before it was ready", program));
      case PacketSocket::Received::Packet:
        break;
    }
    auto p = decode_helper_packet(answer);
    if (!p || p->kind == HelperKind::Probability)
      return ulo::Error(fmt::format("the voice model's helper {} answered out of turn", program));
    if (p->kind == HelperKind::Log) {
      write_forwarded(*p);
      continue;
    }
    // The load's own error text is passed on unchanged, so a caller sees what an in-process load
    // would have reported.
    if (p->kind == HelperKind::Failed) return ulo::Error(p->text);
    return std::unique_ptr<VoiceModel>(std::make_unique<HelperVoiceModel>(std::move(helper.process)));
  }
}

ulo::Result<std::unique_ptr<VoiceModel>> load_voice_model_apart() {
  // Taken before the start, so the logged time covers launching the process as well as loading the
  // model.
  const auto asked = std::chrono::steady_clock::now();
  auto started = start_voice_model_helper();
  if (!started) return started.error();
  auto model = ready_voice_model(std::move(*started));
  if (model)
    log::info(log::kGate, "voice model ready {} ms after the turn asked for it",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
  return model;
}

}  // namespace ulo_lib::gate
