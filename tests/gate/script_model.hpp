#pragma once
// A voice model with scripted probabilities: frame n gets script(n).
#include <functional>
#include <memory>

#include "gate/gate.hpp"

namespace ulo_test {

class ScriptModel : public ulo_lib::gate::VoiceModel {
public:
  explicit ScriptModel(std::function<float(std::size_t)> script) : script_(std::move(script)) {}
  float probability(std::span<const std::int16_t, ulo_lib::gate::kFrame>) override { return script_(n_++); }
  std::size_t judged() const { return n_; }

private:
  std::function<float(std::size_t)> script_;
  std::size_t n_ = 0;
};

// Probabilities from a list of frames: 'S' speech (0.9), '.' silence (0.1); silence afterwards.
inline std::function<float(std::size_t)> frames(std::string pattern) {
  return [p = std::move(pattern)](std::size_t n) { return n < p.size() && p[n] == 'S' ? 0.9f : 0.1f; };
}

inline std::unique_ptr<ulo_lib::gate::VoiceModel> script(std::function<float(std::size_t)> f) {
  return std::make_unique<ScriptModel>(std::move(f));
}

}  // namespace ulo_test
