#pragma once
// The crash report: the panic hook records where the program last panicked in "last-panic" of
// the application folder, and the next launch sends it as "$exception".
//
// The file holds one compact JSON object (no line end), with {} the location text:
//   {"$exception_level":"fatal","$exception_list":[{"mechanism":{"handled":false,
//    "synthetic":false},"type":"panic","value":"panic at {}"}],"location":"{}"}
// The panic's message is never stored or sent: it may hold the user's data.
//
// What is recorded: every panic that reaches the process-wide hook (runtime/panic.hpp: an
// exception that ends a task, a blocking job or a guarded thread or C callback, and std::terminate),
// and a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), whose report is
// made ahead, at installation, and written with async-signal-safe calls only; its location is the
// signal's name and number ("SIGSEGV:11:0").
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async.hpp"

namespace ulo::analytics {

class Analytics;

// "{path from its last "src" piece, or its last piece}:{line}:{column}", the pieces split at '/'
// and '\' and joined with '/': "C:\b\src\io\read", 12, 5 gives "src/io/read:12:5".
std::string location_text(std::string_view path, std::uint32_t line, std::uint32_t column);
// The report text for a location text.
std::string exception_report(std::string_view location);

// Installs the panic hook for `last_panic` over the hook in place (which it calls after writing),
// and the fatal-signal report beside it (a later call only changes the file).
void install_panic_hook(const std::filesystem::path& last_panic);

// Once at launch: sends a stored report as "$exception" and lets `forget_sent_panic` remove the
// file once the service took it. A file that is not JSON is removed with the warning "reading
// the last panic: {}"; one that is missing or not UTF-8 stays untouched. Without an analytics
// state nothing is sent and the file stays. Gives the handle of the forgetting task (not valid
// when none was started); the program drops it.
ulo::rt::JoinHandle<void> report_last_panic(const std::shared_ptr<Analytics>& analytics,
                                            const std::optional<std::filesystem::path>& app_dir);

}  // namespace ulo::analytics
