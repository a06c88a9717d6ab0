// The seam context: pure helpers, the desktop probes and the job.
#include "lib/seam/seam.hpp"

#include <clocale>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <locale.h>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/base/page_events.hpp"
#include "lib/files/files.hpp"
#include "platform/clipboard.hpp"
#include "platform/foreground.hpp"
#include "runtime/encoding.hpp"
#include "runtime/folders.hpp"
#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace ulo_lib::seam {

namespace rt = ulo::rt;

namespace {

constexpr std::string_view kLib = "ulo_lib";

// Decodes one scalar at `i` of valid UTF-8 (as `enc::valid_utf8` gives) and moves past it.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto seq = ulo::enc::utf8_at(s, i);
  i += seq.len;
  return seq.cp;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The part after the last "zoneinfo/" of a path; none when the path has none.
std::optional<std::string> after_zoneinfo(std::string_view path) {
  auto at = path.rfind("zoneinfo/");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = trim(path.substr(at + 9));
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  auto read = ulo::folders::read_whole_file(p);
  if (!std::holds_alternative<std::string>(read)) return std::nullopt;
  return std::get<std::string>(read).substr(0, 4096);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure helpers

std::size_t count_scalars(std::string_view s) { return ulo::enc::utf8_count_scalars(s); }

std::string cut_to_scalars(std::string_view s, std::size_t max) {
  return std::string(s.substr(0, ulo::enc::utf8_scalar_offset(s, max)));
}

std::string cut_to_utf16_units(std::string_view s, std::size_t max_units) {
  std::size_t units = 0, i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next_scalar(s, i);
    std::size_t u = cp >= 0x10000 ? 2 : 1;
    if (units + u > max_units) return std::string(s.substr(0, start));
    units += u;
  }
  return std::string(s);
}

std::string program_name(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() > 4) {
    std::string_view tail = name.substr(name.size() - 4);
    bool exe = tail[0] == '.';
    for (std::size_t k = 1; exe && k < 4; ++k) exe = std::tolower(static_cast<unsigned char>(tail[k])) == ".exe"[k];
    if (exe) name.remove_suffix(4);
  }
  return std::string(name);
}

std::string lower_case(std::string_view utf8) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string s = ulo::enc::valid_utf8(utf8), out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = next_scalar(s, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (loc) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    ulo::enc::append_utf8(out, cp);
  }
  return out;
}

bool is_terminal_name(std::string_view program) {
  std::string lower = lower_case(program);
  for (auto word : kTerminalWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string time_zone_from(std::optional<std::string_view> tz_env, std::optional<std::string_view> timezone_file,
                           std::optional<std::string_view> localtime_link) {
  if (tz_env) {
    std::string tz = trim(*tz_env);
    if (!tz.empty() && tz[0] == ':') tz = trim(std::string_view(tz).substr(1));
    if (auto z = after_zoneinfo(tz)) return *z;
    if (!tz.empty() && tz[0] != '/') return tz;
  }
  if (timezone_file) {
    std::string_view f = *timezone_file;
    std::string first = trim(f.substr(0, f.find('\n')));
    if (!first.empty()) return first;
  }
  if (localtime_link)
    if (auto z = after_zoneinfo(*localtime_link)) return *z;
  return {};
}

ulo::Result<void> serialize_seam_context(const SeamContext& c, std::string& out) {
  try {
    nlohmann::ordered_json j;
    j["type"] = c.type;
    j["clipboard"] = c.clipboard;
    j["app"] = c.app;
    j["title"] = c.title;
    j["field"] = c.field;
    j["style"] = c.style;
    j["gate"] = c.gate;
    j["zone"] = c.zone;
    out = j.dump();
    return {};
  } catch (const std::exception& e) {
    return ulo::Error(e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Probes

std::optional<std::pair<std::string, std::string>> foreground_window_info() {
  auto w = ulo::platform::foreground_window();
  if (!w) return std::nullopt;
  std::string title = cut_to_utf16_units(ulo::enc::valid_utf8(w->title), kTitleLimitUnits);
  return std::pair<std::string, std::string>(program_name(ulo::enc::valid_utf8(w->program_path)), std::move(title));
}

std::vector<std::string> explorer_selection() { return {}; }

bool is_terminal_window() {
  auto w = foreground_window_info();
  return w && is_terminal_name(w->first);
}

std::string clipboard_text() {
  // One connection for every job, opened at the first read (and again after a failed open). It
  // lives as long as the process: no thread is joined during the program's exit.
  static std::mutex m;
  static auto* kept = new std::shared_ptr<ulo::platform::Clipboard>();
  auto& cb = *kept;
  std::shared_ptr<ulo::platform::Clipboard> use;
  {
    std::lock_guard l(m);
    if (!cb) {
      auto opened = ulo::platform::Clipboard::open();
      if (!opened) return {};
      cb = *opened;
    }
    use = cb;
  }
  auto text = use->read_text();
  if (!text || !*text) return {};
  return cut_to_scalars(**text, kClipboardLimit);
}

std::string time_zone() {
  const char* tz = std::getenv("TZ");
  auto file = read_small_file("/etc/timezone");
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/etc/localtime", ec);
  std::string link_text = ec ? std::string() : link.string();
  return time_zone_from(tz ? std::optional<std::string_view>(tz) : std::nullopt,
                        file ? std::optional<std::string_view>(*file) : std::nullopt,
                        ec ? std::nullopt : std::optional<std::string_view>(link_text));
}

SeamContext seam_context() {
  SeamContext c;
  if (auto w = foreground_window_info()) {
    c.app = std::move(w->first);
    c.title = std::move(w->second);
  }
  c.clipboard = clipboard_text();
  c.zone = time_zone();
  return c;
}

// ---------------------------------------------------------------------------------------------
// The job

std::string upload_selection(std::vector<std::filesystem::path> paths, App app, TokenWatch token_watch) {
  return rt::block_on(upload_selected_files(std::move(paths), std::move(app), std::move(token_watch)));
}

void send_seam_job(App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch) {
  send_seam_job(std::move(app), std::move(guard), std::move(link), std::move(token_watch), SeamProbes{});
}

void send_seam_job(App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch,
                   const SeamProbes& probes) {
  // The guard lives in this frame: every way out (an exception too) releases the held frames.
  link::ReleaseGuard held = std::move(guard);
  std::vector<std::string> selection;
  try {
    if (probes.selection) selection = probes.selection();
  } catch (const std::exception& e) {
    ulo::log::warn(kLib, "reading the file selection: {}", e.what());
  }

  SeamContext context;
  try {
    if (probes.context) context = probes.context();
  } catch (const std::exception& e) {
    ulo::log::warn(kLib, "reading the seam: {}", e.what());
  }
  // The probes cut it already; a replaced probe is held to the same limit.
  context.clipboard = cut_to_scalars(context.clipboard, kClipboardLimit);
  ulo::log::info(kLib, "seam: app {} title {} clipboard {} chars", context.app, context.title,
                 count_scalars(context.clipboard));

  std::string wire;
  if (auto r = serialize_seam_context(context, wire); r) {
    link.send(link::LinkFrame::text(std::move(wire)));
  } else {
    ulo::log::error(kLib, "encoding the seam: {}", r.error());
  }

  if (!selection.empty() && probes.upload) {
    std::vector<std::filesystem::path> paths(selection.begin(), selection.end());
    std::string line;
    try {
      line = probes.upload(std::move(paths), app, std::move(token_watch));
    } catch (const std::exception& e) {
      ulo::log::error(kLib, "uploading the selected files: {}", e.what());
    }
    // The plain line: no timer clears it afterwards.
    if (!line.empty() && app) {
      try {
        app->emit(event::line, payload::text(line));
      } catch (const std::exception& e) {
        ulo::log::warn(kLib, "showing the upload's line: {}", e.what());
      }
    }
  }

  held.reset();
}

}  // namespace ulo_lib::seam
