// The helper program's side (apart from the program's, so the helper links only what it runs).
#include <array>
#include <cstring>

#include "gate/model_helper.hpp"
#include "runtime/log.hpp"
#include "runtime/memory.hpp"

namespace ulo_lib::gate {

namespace log = ulo::log;
using ulo::platform::PacketSocket;

int serve_voice_model(PacketSocket socket) {
  // The helper's lines belong in the program's log (its standard output is the program's too).
  log::set_stdout(false);
  const int sink = log::add_sink([&socket](log::Level level, std::string_view target, std::string_view message) {
    (void)socket.send(encode_helper_packet({HelperKind::Log, 0.0f, std::string(message), level, std::string(target)}));
  });
  int status = 0;
  {
    auto model = load_voice_model();
    if (!model) {
      (void)socket.send(encode_helper_packet({HelperKind::Failed, 0.0f, model.error().message()}));
      status = 1;
    } else {
      // What the load used and let go (some 7 MB of the heap) goes back before the frames come.
      ulo::rt::give_back_memory();
      if (socket.send(encode_helper_packet({HelperKind::Ready}))) {
        std::string frame;
        std::array<std::int16_t, kFrame> samples{};
        while (socket.receive(frame, -1, kHelperFrameBytes + 1) == PacketSocket::Received::Packet) {
          if (frame.size() != kHelperFrameBytes) {
            status = 2;  // not a program of this build
            break;
          }
          std::memcpy(samples.data(), frame.data(), kHelperFrameBytes);
          const float p = (*model)->probability(samples);
          if (!socket.send(encode_helper_packet({HelperKind::Probability, p}))) break;
        }
      }
    }
  }
  log::remove_sink(sink);
  return status;
}

}  // namespace ulo_lib::gate
