// The voice model's helper program (gate/apart.hpp): started by the program for a listening turn,
// with its socket on descriptor 3.
#include "gate/apart.hpp"

int main() { return ulo_lib::gate::serve_voice_model(ulo::platform::PacketSocket(ulo::platform::kHelperSocket)); }
