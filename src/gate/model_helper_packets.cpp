/*
 * Turns helper packets into bytes and back: one kind byte, then a body whose layout depends on the
 * kind. Both directions live together because any change to one must be matched in the other.
 */
#include <cstring>

#include "gate/model_helper.hpp"

namespace ulo_lib::gate {

namespace log = ulo::log;

std::string encode_helper_packet(const HelperPacket& p) {
  std::string out(1, static_cast<char>(p.kind));
  switch (p.kind) {
    case HelperKind::Ready:
      break;
    case HelperKind::Failed:
      out += p.text;
      break;
    case HelperKind::Probability: {
      // The float travels as it lies in memory, which suits two processes on one machine; the
      // packet is 5 bytes long.
      char b[sizeof(float)];
      std::memcpy(b, &p.probability, sizeof b);
      out.append(b, sizeof b);
      break;
    }
    case HelperKind::Log:
      out += static_cast<char>(p.level);
      out += p.target;
      // The zero byte ends the target, so a target must not contain one; the text may, as decoding
      // stops at the first.
      out += '\0';
      out += p.text;
      break;
  }
  return out;
}

std::optional<HelperPacket> decode_helper_packet(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  HelperPacket p;
  const std::string_view rest = bytes.substr(1);
  switch (bytes[0]) {
    case static_cast<char>(HelperKind::Ready):
      if (!rest.empty()) return std::nullopt;
      p.kind = HelperKind::Ready;
      return p;
    case static_cast<char>(HelperKind::Failed):
      p.kind = HelperKind::Failed;
      p.text = rest;
      return p;
    case static_cast<char>(HelperKind::Probability):
      if (rest.size() != sizeof(float)) return std::nullopt;
      p.kind = HelperKind::Probability;
      std::memcpy(&p.probability, rest.data(), sizeof(float));
      return p;
    case static_cast<char>(HelperKind::Log): {
      if (rest.empty()) return std::nullopt;
      const auto level = static_cast<unsigned char>(rest[0]);
      if (level > static_cast<unsigned char>(log::Level::Debug)) return std::nullopt;
      // The search starts past the level byte, which may itself be zero. With a level, "ab", a
      // zero and "xy", end is 3, giving target "ab" and text "xy".
      const auto end = rest.find('\0', 1);
      if (end == std::string_view::npos) return std::nullopt;
      p.kind = HelperKind::Log;
      p.level = static_cast<log::Level>(level);
      p.target = rest.substr(1, end - 1);
      p.text = rest.substr(end + 1);
      return p;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace ulo_lib::gate
