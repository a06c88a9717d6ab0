// The voice model's helper program (gate/model_helper.hpp): started by the program for a listening turn,
// with its socket on descriptor 3.
#include "gate/model_helper.hpp"

int main() { return ulo_lib::gate::serve_voice_model(ulo::platform::PacketSocket(ulo::platform::kHelperSocket)); }
