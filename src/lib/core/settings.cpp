/*
 * Writes a setting by making its folder and then replacing the file, and stops at the first step
 * that fails.
 */
#include "lib/core/settings.hpp"

#include <fstream>
#include <system_error>

#include "runtime/log.hpp"

namespace ulo_lib {

namespace fs = std::filesystem;

std::optional<std::string> write_setting_file(const fs::path& path, std::string_view text, std::string_view what) {
  // Takes the reason as text because the folder step reports through `ec` and the stream only
  // through errno.
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    ulo::log::error(ulo::log::kCore, "keeping {} in {}: {}", what, path.string(), why);
    return std::string(kNotKeptText);
  };
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::error_code(errno, std::generic_category()).message());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes what is still buffered, so a full disk may show only in the test below; EIO
  // stands in when errno is 0.
  out.close();
  if (!out) return fail(std::error_code(errno ? errno : EIO, std::generic_category()).message());
  return std::nullopt;
}

std::optional<fs::path> mode_file_path(AppHandle& app) {
  auto dir = app.app_dir();
  if (!dir) return std::nullopt;
  return *dir / "mode";
}

}  // namespace ulo_lib
