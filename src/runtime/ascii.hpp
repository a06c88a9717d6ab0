#pragma once
// ASCII case folding for protocol texts (schemes, host names, header names, key names), the same
// whatever the process's locale.
#include <string>
#include <string_view>

namespace ulo::enc {

// ASCII letters in lower case; every other byte (UTF-8 included) as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace ulo::enc
