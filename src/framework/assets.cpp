// The embedded page store: brotli streams compiled in, decompressed when asked for.
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <array>

#include "runtime/ascii.hpp"

namespace ulo::fw {

// Serves page files by absolute path, from brotli streams compiled into the program or from plain
// strings. A lookup tries the plain files first, then decompresses the embedded stream, using its
// recorded size as a hint, and works out the content type from the resulting bytes before falling
// back on the extension. Nothing is cached, so each request for an embedded file decompresses it
// again. The store keeps pointers to the embedded data, not copies, so those arrays must outlive
// it; when two entries share a path, the first one stays.
AssetStore::AssetStore(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) files_.emplace(f.path, f);
}

AssetStore AssetStore::from_plain(std::map<std::string, std::string> files) {
  AssetStore s;
  for (auto& [k, v] : files) s.plain_.emplace(k, std::move(v));
  return s;
}

// Looks only at the names, so a damaged stream counts as contained although `get` returns nothing
// for it.
bool AssetStore::contains(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  return files_.count(path) || plain_.count(path);
}

std::optional<AssetStore::Asset> AssetStore::get(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  if (auto it = plain_.find(path); it != plain_.end()) return Asset{mime_type(path, it->second), it->second};
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  auto body = brotli_decompress({it->second.data, it->second.size}, it->second.original_size);
  if (!body) return std::nullopt;
  // Worked out before the body is moved from, as `mime_type` reads it through a view.
  auto mime = mime_type(path, *body);
  return Asset{std::move(mime), std::move(*body)};
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size_hint) {
  std::string out;
  out.resize(size_hint);
  std::size_t n = size_hint;
  // One call suffices when the hint is large enough: with a hint of 100 and 80 bytes decoded, `n`
  // becomes 80 and the string is cut to that. A zero or too small hint goes on to streaming, as
  // does a damaged stream, which then fails there too.
  if (size_hint && BrotliDecoderDecompress(data.size(), data.data(), &n, reinterpret_cast<std::uint8_t*>(out.data())) ==
                       BROTLI_DECODER_RESULT_SUCCESS) {
    out.resize(n);
    return out;
  }
  // Unknown size: stream it.
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  out.clear();
  std::size_t in_left = data.size();
  const std::uint8_t* in = data.data();
  std::array<std::uint8_t, 65536> buf;
  BrotliDecoderResult r;
  // All the input is offered at once and output is taken in pieces of up to 64 KiB; 150000 bytes
  // could come as 65536, 65536 and 18928.
  do {
    std::size_t out_left = buf.size();
    std::uint8_t* o = buf.data();
    r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &o, nullptr);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - out_left);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A truncated stream ends the loop asking for more input, which counts as failure. The decoder
  // is already freed on either path.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

namespace {
bool starts(std::string_view b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }
std::string lower_ext(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension, while
  // "/x/App.JS" gives "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return enc::ascii_lower(path.substr(dot + 1));
}
std::string_view skip_space(std::string_view b) {
  if (starts(b, "\xEF\xBB\xBF")) b.remove_prefix(3);
  while (!b.empty() && (b[0] == ' ' || b[0] == '\t' || b[0] == '\n' || b[0] == '\r')) b.remove_prefix(1);
  return b;
}
// Only `b` is lowered, so `tag` has to be given in lower case.
bool starts_nocase(std::string_view b, std::string_view tag) {
  if (b.size() < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(b[i])) != tag[i]) return false;
  return true;
}
}  // namespace

std::string mime_type(std::string_view path, std::string_view bytes) {
  // What the bytes say first.
  if (starts(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts(bytes, "GIF87a") || starts(bytes, "GIF89a")) return "image/gif";
  if (starts(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  // RIFF is a container shared with WAV audio, so the form name at bytes 8 to 11 decides; a WAV
  // file goes on to its extension.
  if (starts(bytes, "RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (starts(bytes, "wOF2")) return "font/woff2";
  if (starts(bytes, "wOFF")) return "font/woff";
  if (starts(bytes, "OTTO")) return "font/otf";
  // The explicit length is needed because the signature starts with a zero byte: built from the
  // bare literal, the view would be empty and match every file.
  if (starts(bytes, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (starts(bytes, "%PDF-")) return "application/pdf";
  if (starts(bytes, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts(bytes, std::string_view("\0asm", 4))) return "application/wasm";
  auto t = skip_space(bytes);
  if (starts_nocase(t, "<!doctype html") || starts_nocase(t, "<html") || starts_nocase(t, "<head") ||
      starts_nocase(t, "<body"))
    return "text/html";
  // An XML declaration alone does not make an image, so an `<svg` must follow somewhere in the
  // text.
  if (starts_nocase(t, "<svg") || (starts_nocase(t, "<?xml") && t.find("<svg") != std::string_view::npos))
    return "image/svg+xml";
  // Then the extension (scripts and styles cannot be told by their bytes).
  static const std::pair<std::string_view, std::string_view> ext[] = {
      {"html", "text/html"}, {"htm", "text/html"},         {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},   {"json", "application/json"}, {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},  {"ico", "image/x-icon"},      {"woff2", "font/woff2"},      {"woff", "font/woff"},
      {"ttf", "font/ttf"},   {"txt", "text/plain"},        {"wasm", "application/wasm"}, {"webp", "image/webp"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},       {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
  };
  auto e = lower_ext(path);
  for (auto& [k, v] : ext)
    if (e == k) return std::string(v);
  return "application/octet-stream";
}

}  // namespace ulo::fw
