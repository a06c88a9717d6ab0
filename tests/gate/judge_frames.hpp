#pragma once
// The model's speech probability of each whole frame of `pcm`, in order.
#include <cstdint>
#include <span>
#include <vector>

#include "gate/gate.hpp"

inline std::vector<float> judge(ulo_lib::gate::VoiceModel& m, const std::vector<std::int16_t>& pcm) {
  std::vector<float> p;
  for (std::size_t off = 0; off + ulo_lib::gate::kFrame <= pcm.size(); off += ulo_lib::gate::kFrame)
    p.push_back(m.probability(std::span<const std::int16_t, ulo_lib::gate::kFrame>(pcm.data() + off, ulo_lib::gate::kFrame)));
  return p;
}
