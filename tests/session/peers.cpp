/*
 * Runs the development server as a child process and plays the user's browser against it, so that
 * sign-in tests go through real HTTP. The child's first output line is JSON that supplies the
 * addresses and the account for the accessors, control calls and exported variables. The scripted
 * browser follows redirects itself, fills in the login form and stops at the first address on the
 * redirect's origin, which it then fetches separately and without following the answer.
 * BrowserThread runs the same steps in the background and passes the result over under a mutex.
 * Starting the peers or calling their control interface throws on failure, while the browser
 * returns its failures as text.
 */
#include "session/peers.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/encoding.hpp"
#include "runtime/http.hpp"

extern char** environ;

namespace ulo_test {

namespace {

std::string source_dir() {
  if (const char* d = std::getenv("ULO_SOURCE_DIR")) return d;
#ifdef ULO_TEST_SOURCE_DIR
  return ULO_TEST_SOURCE_DIR;
#else
  return ".";
#endif
}

}  // namespace

DevPeers::DevPeers(std::vector<std::string> extra) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child: if the child held a copy of
  // in[1], closing ours would never give it an end of input. The dup2 actions below clear the flag
  // on descriptors 0 and 1.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (!std::getenv("ULO_TEST_PEERS_VERBOSE")) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {
      "node",         source_dir() + "/tools/devserver/cli.js", "--ports=0", "--print-json", "--stdin-lifeline",
      "--speech=tone"};
  if (!std::getenv("ULO_TEST_PEERS_VERBOSE")) args.push_back("--quiet");
  for (auto& a : extra) args.push_back(a);
  // These pointers refer into the strings of args, which must not change again before the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("starting node");
  }
  // Kept open for the object's whole life, since the child takes the end of its standard input as
  // the signal to stop.
  stdin_fd_ = in[1];

  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which ends the loop after
    // 60 seconds in total.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  auto nl = line.find('\n');
  if (nl == std::string::npos) throw std::runtime_error("the devserver did not start: " + line);
  // Only the first line is parsed; whatever the same read brought after the newline is dropped.
  info_ = nlohmann::json::parse(line.substr(0, nl));
}

// Closing standard input asks the child to end by itself. It gets 100 polls of 30 ms, about 3
// seconds, before SIGTERM; the last waitpid blocks until it is reaped.
DevPeers::~DevPeers() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ <= 0) return;
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ::kill(pid_, SIGTERM);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

void DevPeers::export_env() const {
  ::setenv("ZITADEL_ISSUER", issuer().c_str(), 1);
  ::setenv("ZITADEL_ULO_CLIENT_ID", client_id().c_str(), 1);
  ::setenv("TOLVEX_SERVER", ws().c_str(), 1);
}

// Path is appended to the control address as it stands. A null body sends no JSON at all, and a
// status of 300 or more throws with the answer's text.
nlohmann::json DevPeers::control(const std::string& method, const std::string& path, const nlohmann::json& body) const {
  ulo::http::Request req;
  req.method = method;
  req.url = std::string(info_.at("control")) + path;
  if (!body.is_null()) req.json = body.dump();
  req.timeout = std::chrono::seconds(60);
  req.use_proxy = false;
  auto r = ulo::http::send_blocking(req);
  if (!r) throw std::runtime_error(fmt::format("control {} {}: {:?}", method, path, r.error()));
  if (r->status >= 300) throw std::runtime_error(fmt::format("control {} {}: {} {}", method, path, r->status, r->body));
  if (r->body.empty()) return nullptr;
  return nlohmann::json::parse(r->body);
}

std::vector<nlohmann::json> DevPeers::provider_events(const std::string& event) const {
  auto log = control("GET", "/log?kind=provider");
  std::vector<nlohmann::json> out;
  // The log may be a bare array or an object holding one under "records". The conditional yields a
  // temporary, whose life the const reference extends over the loop.
  const nlohmann::json& records = log.is_array() ? log : log.value("records", nlohmann::json::array());
  for (auto& r : records)
    if (r.value("event", "") == event) out.push_back(r);
  return out;
}

nlohmann::json DevPeers::mint_tokens() const { return control("POST", "/token", nlohmann::json::object()); }

// ---------------------------------------------------------------------------------------------
// Scripted browser

namespace {

struct Page {
  long status = 0;
  std::string url;
  std::string body;
  std::string location;  // absolute
};

// libcurl aborts the transfer when the callback returns anything but the number of bytes it was
// given.
size_t on_body(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

std::string html_unescape(std::string s) {
  // The ampersand comes last so that nothing is decoded twice: "&amp;lt;" ends as "&lt;", not as
  // "<".
  const std::pair<const char*, const char*> ents[] = {{"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"},
                                                      {"&lt;", "<"},    {"&gt;", ">"},  {"&amp;", "&"}};
  for (auto& [from, to] : ents) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + std::strlen(to)))
      s.replace(at, std::strlen(from), to);
  }
  return s;
}

std::optional<std::string> attr(const std::string& tag, const std::string& name) {
  // The leading whitespace keeps "name" from matching inside "data-name". Groups 2, 3 and 4 hold
  // the double-quoted, single-quoted and bare value; an empty quoted value gives an empty string,
  // a missing attribute none.
  std::regex re("\\s" + name + "\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s>]+))", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(tag, m, re)) return std::nullopt;
  for (int g : {2, 3, 4})
    if (m[g].matched) return html_unescape(m[g].str());
  return std::string();
}

// One handle serves all requests of a sign-in, so cookies set by one answer go out with the next.
// Redirects are not followed here, which lets the caller see each hop and stop before the
// callback.
class Curl {
public:
  Curl() {
    h_ = curl_easy_init();
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, on_body);
  }
  ~Curl() { curl_easy_cleanup(h_); }

  Page get(const std::string& url) { return run(url, nullptr); }
  Page post(const std::string& url, const std::string& form) { return run(url, &form); }

private:
  Page run(const std::string& url, const std::string* form) {
    Page p;
    p.url = url;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &p.body);
    if (form) {
      // libcurl keeps only the pointer, so the form must outlive the transfer; it does, as perform
      // blocks.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      // Puts the reused handle back to GET after an earlier POST.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(h_);
    if (rc != CURLE_OK) throw std::runtime_error(fmt::format("fetching {}: {}", url, curl_easy_strerror(rc)));
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &p.status);
    char* loc = nullptr;
    // The string belongs to the handle, hence the copy; it is null when the answer is no redirect.
    curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &loc);
    if (loc) p.location = loc;
    return p;
  }
  CURL* h_;
};

// The raw Location header of an answer (CURLINFO_REDIRECT_URL normalises it).
struct RawAnswer {
  long status = 0;
  std::string location;
  std::string body;
};

size_t on_header(char* p, size_t s, size_t n, void* ud) {
  std::string line(p, s * n);
  auto* out = static_cast<RawAnswer*>(ud);
  // libcurl passes one complete header line per call. "Location: /done\r\n" is cut after its
  // 9-character name and trimmed to "/done".
  if (line.size() > 9 && (line.compare(0, 9, "Location:") == 0 || line.compare(0, 9, "location:") == 0)) {
    std::string v = line.substr(9);
    while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    out->location = v;
  }
  return s * n;
}

// Uses a fresh handle, so the provider's cookies do not reach the listener, and libcurl by default
// follows no redirect.
RawAnswer fetch_raw(const std::string& url) {
  RawAnswer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK)
    throw std::runtime_error(fmt::format("fetching the callback {}: {}", url, curl_easy_strerror(rc)));
  return a;
}

}  // namespace

// An address that does not parse gives an empty host and port 0.
std::pair<std::string, int> host_port(const std::string& url) {
  auto u = ulo::enc::parse_url(url);
  if (!u) return {"", 0};
  return {u->host, u->effective_port().value_or(0)};
}

BrowserResult run_browser(const std::string& authorize_url, const BrowserScript& script) {
  BrowserResult out;
  try {
    // Where the provider will send the browser back to.
    auto u = ulo::enc::parse_url(authorize_url);
    if (!u || !u->query) throw std::runtime_error("not an authorization address: " + authorize_url);
    auto pairs = ulo::enc::form_decode(*u->query);
    std::string redirect;
    for (auto& [k, v] : *pairs)
      if (k == "redirect_uri") redirect = v;
    if (redirect.empty()) throw std::runtime_error("no redirect_uri in " + authorize_url);
    const std::string callback_prefix = origin_of(redirect) + "/";
    auto is_callback = [&](const std::string& loc) { return loc.rfind(callback_prefix, 0) == 0; };

    Curl c;
    std::optional<std::string> stopped;
    // Follows at most 20 redirects, each with a GET. A callback address is noted in stopped and
    // not fetched, so the caller's hooks can run first.
    auto follow = [&](Page p) {
      for (int i = 0; i < 20 && p.status >= 300 && p.status < 400 && !p.location.empty(); ++i) {
        if (is_callback(p.location)) {
          stopped = p.location;
          return p;
        }
        p = c.get(p.location);
      }
      return p;
    };
    Page page = follow(c.get(authorize_url));
    if (!stopped) {
      std::smatch m;
      std::regex form_re("<form\\b[^>]*>", std::regex::icase);
      if (!std::regex_search(page.body, m, form_re))
        throw std::runtime_error(fmt::format("no login form (status {}): {}", page.status, page.body.substr(0, 300)));
      std::string tag = m.str();
      std::size_t start = static_cast<std::size_t>(m.position(0)) + tag.size();
      std::size_t end = page.body.find("</form>", start);
      std::string inner = page.body.substr(start, end == std::string::npos ? std::string::npos : end - start);
      ulo::enc::Pairs fields;
      std::regex input_re("<input\\b[^>]*>", std::regex::icase);
      for (auto it = std::sregex_iterator(inner.begin(), inner.end(), input_re); it != std::sregex_iterator(); ++it) {
        std::string in = it->str();
        auto name = attr(in, "name");
        auto type = attr(in, "type").value_or("text");
        // Other named inputs, hidden ones included, go back with the values the page gave them.
        // Login and password are left out here because the script's values are added below.
        if (!name || type == "submit" || *name == "login" || *name == "password") continue;
        fields.emplace_back(*name, attr(in, "value").value_or(""));
      }
      fields.emplace_back("login", script.login);
      fields.emplace_back("password", script.password);
      std::string action = attr(tag, "action").value_or("");
      // A rooted action is resolved against the page reached after the redirects, not against the
      // authorization address.
      if (action.rfind("/", 0) == 0) action = origin_of(page.url) + action;
      page = follow(c.post(action, ulo::enc::form_encode(fields)));
    }
    if (!stopped)
      throw std::runtime_error(
          fmt::format("the sign-in did not reach the callback (status {}): {}", page.status, page.body.substr(0, 300)));
    // Set before the fetch, so a callback that cannot be fetched leaves both this flag and an
    // error.
    out.reached_callback = true;
    out.callback_url = *stopped;
    // The rewrite runs first, so before_callback sees the address really fetched, while
    // callback_url keeps the provider's own.
    std::string target = script.rewrite_callback ? script.rewrite_callback(*stopped) : *stopped;
    if (script.before_callback) script.before_callback(target);
    auto answer = fetch_raw(target);
    out.status = answer.status;
    out.location = answer.location;
    out.body = answer.body;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

BrowserThread::~BrowserThread() {
  if (t_.joinable()) t_.join();
}

void BrowserThread::start(std::string url, BrowserScript script) {
  // An earlier run must be joined first: assigning to a joinable std::thread terminates the
  // program.
  if (t_.joinable()) t_.join();
  t_ = std::thread([this, url = std::move(url), script = std::move(script)] {
    auto r = run_browser(url, script);
    // The lock covers only the handover, so a waiter can time out while the browser is still busy.
    std::lock_guard l(m_);
    result_ = std::move(r);
    cv_.notify_all();
  });
}

std::optional<BrowserResult> BrowserThread::wait(std::chrono::seconds timeout) {
  std::unique_lock l(m_);
  // The predicate also covers a result stored before the wait began, as well as spurious wakeups.
  if (!cv_.wait_for(l, timeout, [&] { return result_.has_value(); })) return std::nullopt;
  return result_;
}

}  // namespace ulo_test
