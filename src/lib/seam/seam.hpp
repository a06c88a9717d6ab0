#pragma once
// The seam context: what the user is looking at when a turn starts (the foreground program and
// its window title, the clipboard's text, the time zone), sent to the server as the first text
// frame of the turn's link; and the upload of the files selected in the file manager.
//
// The context must be the turn's first text frame, yet reading it blocks (the window system, the
// clipboard, the file manager): so the main loop holds the link's frames
// (`link.hold(kContextHold)`) and hands the guard to `send_seam_job` on the blocking pool. The job
// queues the context, runs the upload when files are selected, shows its line, and releases the
// held frames on every way out; a slow probe delays the held frames by at most the hold.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app.hpp"
#include "lib/base/state.hpp"
#include "link/frames.hpp"
#include "runtime/error.hpp"

namespace ulo_lib::seam {

// The record sent to the server; members in their wire order.
struct SeamContext {
  std::string type = "context";
  std::string clipboard;
  std::string app;
  std::string title;
  std::string field;
  std::string style;
  bool gate = true;
  std::string zone;
  bool operator==(const SeamContext&) const = default;
};

// The longest clipboard text sent, in Unicode scalar values.
inline constexpr std::size_t kClipboardLimit = 20000;
// The longest window title kept, in UTF-16 units (what a 512-unit buffer with its NUL holds).
inline constexpr std::size_t kTitleLimitUnits = 511;

// The terminal words, matched inside the lower-cased program name.
inline constexpr std::string_view kTerminalWords[] = {"term",  "konsole", "kitty", "alacritty", "wezterm", "ghostty",
                                                      "tilix", "guake",   "foot",  "rxvt",      "console"};

// ---- pure helpers

// Number of Unicode scalar values of a UTF-8 text.
std::size_t count_scalars(std::string_view utf8);
// The first `max` scalar values of a UTF-8 text (the whole text when it has no more).
std::string cut_to_scalars(std::string_view utf8, std::size_t max);
// The longest prefix of whole scalar values that fits in `max_units` UTF-16 units.
std::string cut_to_utf16_units(std::string_view utf8, std::size_t max_units);
// The program name of an executable path: the part after the last '/' or '\', without a trailing
// ".exe" in any letter case when something is left in front of it.
std::string program_name(std::string_view path);
// True when the lower-cased name contains a terminal word.
bool is_terminal_name(std::string_view program);
// Full lower-casing of a UTF-8 text (every letter the C library knows).
std::string lower_case(std::string_view utf8);
// The time-zone identifier from TZ's value, /etc/timezone's content and the target of the
// /etc/localtime link, in that order of preference; empty when none gives one. A TZ of the form
// ":Area/City" or a path under a "zoneinfo/" folder gives the part after it.
std::string time_zone_from(std::optional<std::string_view> tz_env, std::optional<std::string_view> timezone_file,
                           std::optional<std::string_view> localtime_link);

// Writes the record as one compact JSON object into `out`; the JSON writer's error otherwise.
ulo::Result<void> serialize_seam_context(const SeamContext& context, std::string& out);

// ---- probes of the desktop

// (program name, title) of the foreground window; none when no window has the foreground.
std::optional<std::pair<std::string, std::string>> foreground_window_info();
// The items selected in the foreground file manager window. No file manager offers them on this
// desktop: always empty here.
std::vector<std::string> explorer_selection();
// True when the foreground program is a terminal.
bool is_terminal_window();
// The clipboard's text, cut to kClipboardLimit; empty when it holds none or cannot be read.
std::string clipboard_text();
// The system's time-zone identifier; empty when unknown.
std::string time_zone();
// A fresh context from the probes.
SeamContext seam_context();

// The upload of the selected files through `upload_selected_files`, driven on this thread.
std::string upload_selection(std::vector<std::filesystem::path> paths, App app, TokenWatch token_watch);

// What the job reaches outside itself; the defaults are the probes above and the workspace
// upload. Tests replace them.
struct SeamProbes {
  std::function<std::vector<std::string>()> selection = explorer_selection;
  std::function<SeamContext()> context = seam_context;
  // Runs the upload to its end on the calling thread and gives the line to show (empty: none).
  std::function<std::string(std::vector<std::filesystem::path> paths, App app, TokenWatch token_watch)> upload =
      upload_selection;
};

// The job: selection, context, log line, the context frame, the upload and its line, release.
void send_seam_job(App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch);
void send_seam_job(App app, link::ReleaseGuard guard, link::LinkHandle link, TokenWatch token_watch,
                   const SeamProbes& probes);

}  // namespace ulo_lib::seam
