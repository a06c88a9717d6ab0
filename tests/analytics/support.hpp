#pragma once
// Fixtures of the analytics tests: a fresh application folder, the local analytics receiver of
// tools/devserver with the bodies it received (member order kept as sent), and settings that
// point at a receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "analytics/settings.hpp"
#include "runtime/http.hpp"
#include "session/peers.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"

namespace ulo_test {

namespace fs = std::filesystem;

inline const std::string kTestKey = "phc_" + std::string(44, 'T');

inline ulo::analytics::AnalyticsSettings settings_for(std::string url,
                                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return {std::move(url), kTestKey, timeout};
}

// A temporary root with the application folder "app.tolvex.ulo" inside (not made yet).
struct TempApp {
  fs::path root;
  fs::path dir;
  TempApp() {
    std::string tmpl = (fs::temp_directory_path() / "ulo-analytics-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    dir = root / "app.tolvex.ulo";
  }
  ~TempApp() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& name) const { return fs::exists(dir / name); }
};

// The devserver's analytics receiver.
class Receiver {
public:
  Receiver() : peers_(std::make_unique<DevPeers>()) {}
  std::string url() const { return peers_->info().at("analytics"); }
  ulo::analytics::AnalyticsSettings settings() const { return settings_for(url()); }
  DevPeers& peers() { return *peers_; }

  // Every analytics record, as the receiver keeps it (members in the order they arrived).
  std::vector<nlohmann::ordered_json> records() const {
    ulo::http::Request req;
    req.url = peers_->info().at("control").get<std::string>() + "/log?kind=analytics";
    req.use_proxy = false;
    auto r = ulo::http::send_blocking(req);
    if (!r || r->status != 200) return {};
    auto all = nlohmann::ordered_json::parse(r->body);
    std::vector<nlohmann::ordered_json> out;
    // A record is complete once it was answered.
    for (auto& rec : all)
      if (!rec.value("status", nlohmann::ordered_json()).is_null()) out.push_back(rec);
    return out;
  }
  // The bodies received, each written back as compact JSON in the order of its members.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.at("body").dump());
    return out;
  }
  bool wait_for(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(15)) const {
    return eventually([&] { return records().size() >= n; }, timeout,
                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  }
  void set_status(int status) { peers_->control("PUT", "/analytics", {{"status", status}}); }

private:
  std::unique_ptr<DevPeers> peers_;
};

// The "properties" members that every event carries, in byte order of their keys.
inline std::string common_props() { return R"("$app_version":"0.4.45","$lib":"tolvex-ulo","$os":"Linux")"; }

}  // namespace ulo_test
