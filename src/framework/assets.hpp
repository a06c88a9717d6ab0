#pragma once
// The store of page files served from inside the executable: each file under its absolute path
// ("/index.html", "/assets/app.js"), brotli-compressed at build time, decompressed when asked.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ulo::fw {

struct EmbeddedFile {
  const char* path;          // "/index.html"
  const std::uint8_t* data;  // brotli stream
  std::size_t size;
  std::size_t original_size;
};

class AssetStore {
public:
  AssetStore() = default;
  // Over files compiled into the program (the arrays live for the whole run).
  explicit AssetStore(std::span<const EmbeddedFile> files);
  // Plain (uncompressed) files, for tests.
  static AssetStore from_plain(std::map<std::string, std::string> files);

  // The file's bytes and content type; none when there is no such file. "/" means "/index.html".
  struct Asset {
    std::string mime;
    std::string body;
  };
  std::optional<Asset> get(std::string_view path) const;
  std::size_t size() const { return files_.size() + plain_.size(); }
  bool contains(std::string_view path) const;

private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
  std::map<std::string, std::string, std::less<>> plain_;
};

// The content type: sniffed from the bytes first, then taken from the extension
// ("text/html" .html, "text/javascript" .js, "text/css" .css, fonts, images, JSON);
// "application/octet-stream" when neither tells.
std::string mime_type(std::string_view path, std::string_view bytes);
// Decompresses one brotli stream; none when it is damaged.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size_hint);

}  // namespace ulo::fw
