// The process-wide panic hook and the routes that lead to it.
#include "runtime/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace ulo::rt {
namespace {

void default_hook(const PanicInfo& p) {
  auto text = fmt::format("panic at {}:{}:{}: {}\n", p.file, p.line, p.column, p.message);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Installed hooks are never freed: a thread may still be running one that was replaced. Reading
// the slot takes no lock, so a hook can run on a thread that holds any lock of the program. Every
// hook ever installed stays owned by `g_installed` (itself never destroyed, so not at exit
// either), so that a replaced one is kept rather than lost.
std::atomic<const PanicHook*> g_hook{nullptr};
std::mutex g_installed_m;
std::vector<std::unique_ptr<const PanicHook>>* const g_installed = new std::vector<std::unique_ptr<const PanicHook>>;
std::atomic<bool> g_fatal_reported{false};
std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_terminate_once;

void report_current_for_terminate() noexcept {
  auto e = std::current_exception();
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const Panic& p) {
      report_panic({p.where().file_name(), p.where().line(), p.where().column(), p.what()});
      return;
    } catch (const std::exception& x) {
      report_panic({"std::terminate", 0, 0, x.what()});
      return;
    } catch (...) {}
  }
  report_panic({"std::terminate", 0, 0, e ? "an exception of unknown type" : "terminate called"});
}

[[noreturn]] void on_terminate() {
  // The first terminate reports; a second one (a hook that itself terminates) goes straight on.
  if (!g_fatal_reported.exchange(true)) report_current_for_terminate();
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

PanicHook take_panic_hook() {
  const PanicHook* h = g_hook.exchange(nullptr);
  if (h) return *h;
  return default_hook;
}

void set_panic_hook(PanicHook hook) {
  std::call_once(g_terminate_once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
  const PanicHook* installed = nullptr;
  if (hook) {
    std::lock_guard l(g_installed_m);
    installed = g_installed->emplace_back(std::make_unique<const PanicHook>(std::move(hook))).get();
  }
  g_hook.store(installed);
}

void report_panic(const PanicInfo& info) noexcept {
  try {
    const PanicHook* h = g_hook.load();
    if (h) (*h)(info);
    else default_hook(info);
  } catch (...) {}
}

Panic::Panic(std::string message, std::source_location where) : std::runtime_error(std::move(message)), where_(where) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

void report_exception(std::exception_ptr e, std::source_location entry) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const Panic& p) {
    report_panic({p.where().file_name(), p.where().line(), p.where().column(), p.what()});
  } catch (const std::exception& x) {
    report_panic({entry.file_name(), entry.line(), entry.column(), x.what()});
  } catch (...) {
    report_panic({entry.file_name(), entry.line(), entry.column(), "an exception of unknown type"});
  }
}

void entry_failed(const char* what, std::exception_ptr e, std::source_location entry) noexcept {
  report_exception(e, entry);
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(log::kCore, "{} ended with an exception: {}", what, ex.what());
    } catch (...) {
      log::error(log::kCore, "{} ended with an exception", what);
    }
  } catch (...) {}
}

void work_failed(std::string_view target, std::string_view what, std::exception_ptr e,
                 std::source_location entry) noexcept {
  report_exception(e, entry);
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(target, "{} failed: {}", what, ex.what());
    } catch (...) {
      log::error(target, "{} failed", what);
    }
  } catch (...) {}
}

bool fatal_panic_reported() noexcept { return g_fatal_reported.load(); }

}  // namespace ulo::rt
