#pragma once
// The voice model in a process of its own: ONNX Runtime cannot be unloaded, so loaded into the
// program it would keep its code and tables (about 25 MB) for the program's life after the first
// turn. The helper program (`kHelperProgram`, beside the program) loads the model, judges the
// frames it is sent and ends when its socket closes, and its memory ends with it.
//
// Packets: the program sends each frame as its 512 samples (native 16-bit, 1024 bytes); the
// helper answers first Ready or Failed (with the text the model's load failed with), then one
// Probability per frame; Log packets (a line the helper logged) may come before any answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gate/gate.hpp"
#include "platform/helper_process.hpp"
#include "runtime/log.hpp"

namespace ulo_lib::gate {

inline constexpr const char* kHelperProgram = "ulo-voice-model";
// A frame on the socket: its samples as they lie in memory.
inline constexpr std::size_t kHelperFrameBytes = kFrame * sizeof(std::int16_t);

// Where the helper is looked for, in order: beside the running program, then where this build
// made it.
std::vector<std::string> voice_model_helper_places();

// A helper that has been started and loads the model meanwhile; its model is had by waiting for
// its first answer. Dropped unused, it ends the helper.
struct StartedHelper {
  ulo::platform::HelperProcess process;
  std::string program;
};
// Starts the helper (the first of `voice_model_helper_places` that can run), without waiting.
ulo::Result<StartedHelper> start_voice_model_helper();
// Waits for the started helper to be ready: its model (which ends the helper when it goes), or
// the text the load in this process would give, or why the helper did not answer.
ulo::Result<std::unique_ptr<VoiceModel>> ready_voice_model(StartedHelper helper);

// The real model in a new helper process (it ends with the model): the two steps above at once.
ulo::Result<std::unique_ptr<VoiceModel>> load_voice_model_apart();

// The helper's whole work on its socket: loads the model, then answers frames until the socket
// closes. Every line it logs goes to the program as a Log packet. Returns the exit status.
int serve_voice_model(ulo::platform::PacketSocket socket);

enum class HelperKind : char { Ready = 'R', Failed = 'F', Probability = 'P', Log = 'L' };

struct HelperPacket {
  HelperKind kind = HelperKind::Ready;
  float probability = 0.0f;                    // Probability
  std::string text;                            // Failed: why; Log: the message
  ulo::log::Level level = ulo::log::Level::Info;  // Log
  std::string target;                          // Log
  bool operator==(const HelperPacket&) const = default;
};

std::string encode_helper_packet(const HelperPacket& p);
// Nothing for a packet of no known kind or a wrong length.
std::optional<HelperPacket> decode_helper_packet(std::string_view bytes);

}  // namespace ulo_lib::gate
