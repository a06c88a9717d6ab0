// The pure parts of the desktop host: the grant matrix, origins, what a window spec asks of its
// web view, argument readers, the page store, key texts and the bridge's messages.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "framework/acl.hpp"
#include "framework/application.hpp"
#include "framework/assets.hpp"
#include "framework/bridge.hpp"
#include "framework/invoke.hpp"
#include "framework/key.hpp"
#include "lib/shell/context.hpp"

namespace fw = ulo::fw;

namespace {

// Every command and the windows/origins that may call it. A row lists, per label, which of the
// five page kinds are granted: L local, S built-in server, C configured server, 8 loopback :8080
// while not configured, F foreign.
struct Row {
  // Matched against the command name in the call, character for character; the names with a colon
  // are the event commands.
  const char* command;
  // Page kinds granted to the window labelled "main", one letter each; an empty text grants none.
  const char* main;
  const char* pages;
  // Same letters for the label "notes". A label that no row speaks of, such as "notes2", is tried
  // in the next test.
  const char* notes;
};
// 29 rows, each tried with 3 labels at 5 pages, so 435 checks. A new command needs a row here and
// both counts of 27 in the test below raised.
const Row kMatrix[] = {
    {"box_at", "L", "", ""},
    {"bubbles_at", "L", "", ""},
    {"dev_now", "L", "", ""},
    {"feedback_click", "L", "", ""},
    {"gate_click", "L", "", ""},
    {"gate_edit", "L", "", ""},
    {"gate_editing", "L", "", ""},
    {"js_log", "L", "", ""},
    {"mode_now", "L", "", ""},
    {"mode_set", "L", "", ""},
    {"pending_now", "L", "", ""},
    {"playback_done", "L", "", ""},
    {"show_pages", "L", "", ""},
    {"ulo_at", "L", "", ""},
    {"ulo_tap", "L", "", ""},
    {"ulo_size_get", "L", "LSC", ""},
    {"compact_get", "L", "LSC", ""},
    {"ulo_size_set", "", "LSC", ""},
    {"compact_set", "", "LSC", ""},
    {"hotkeys_get", "", "LSC", ""},
    {"hotkeys_set", "", "LSC", ""},
    {"hotkeys_reset", "", "LSC", ""},
    {"hotkeys_capture", "", "LSC", ""},
    {"mics_get", "", "LSC", ""},
    {"mic_set", "", "LSC", ""},
    {"get_token", "", "LSC", "LSC"},
    {"sign_in", "", "LSC", "LSC"},
    {"core:event|listen", "L", "LSC", ""},
    {"core:event|unlisten", "L", "LSC", ""},
};

// One sample address for each letter used in the rows; `kind` is looked up in the row's text, so
// the letters must agree.
struct Page {
  char kind;
  const char* url;
};
// The C address must keep the port of the server set at the start of the matrix test (4567). The 8
// address differs from it by its port, which shows that the port is compared as well.
const Page kPages[] = {
    {'L', "ulo://localhost/index.html"},       {'S', "https://api.tolvex.app/connect#live"},
    {'C', "http://127.0.0.1:4567/notes/page"}, {'8', "http://127.0.0.1:8080/connect"},
    {'F', "https://evil.example/connect"},
};

TEST(HostGrants, MatrixOfCommandsWindowsAndOrigins) {
  setenv("TOLVEX_SERVER", "ws://127.0.0.1:4567", 1);
  auto table = ulo_lib::access_table();
  // Together with `covered` at the end this keeps the rows complete: a command added to the
  // program but not to the matrix fails here.
  ASSERT_EQ(ulo_lib::command_names().size(), 27u);
  std::size_t covered = 0;
  for (const auto& row : kMatrix) {
    // Names with a colon are the two event commands, which are not among the 27 of
    // command_names().
    if (std::string_view(row.command).find(':') == std::string_view::npos) ++covered;
    // The first pair names its type, from which the two braced ones after it take theirs.
    for (auto [label, granted] : {std::pair{"main", row.main}, {"pages", row.pages}, {"notes", row.notes}})
      for (const auto& page : kPages) {
        // A missing letter is tested as a refusal, not skipped. For get_token, "main" has an empty
        // text, so all five pages must be refused; "pages" has LSC, so kinds 8 and F must be.
        bool want = std::string_view(granted).find(page.kind) != std::string_view::npos;
        EXPECT_EQ(fw::allowed(table, row.command, label, page.url), want)
            << row.command << " in " << label << " at " << page.url;
      }
  }
  EXPECT_EQ(covered, 27u);
  // The environment belongs to the whole process, so the variable must not stay set for the tests
  // that follow.
  unsetenv("TOLVEX_SERVER");
}

TEST(HostGrants, ConfiguredServerIsReadAtEveryCheckAndLoopbackIsNotGrantedAlone) {
  // Built once and kept through the changes of the variable below. If the table took in the
  // server's address when built, the grant after setenv would fail.
  auto table = ulo_lib::access_table();
  // Cleared first, since the shell that starts the tests may have set it.
  unsetenv("TOLVEX_SERVER");
  EXPECT_FALSE(fw::allowed(table, "get_token", "notes", "http://127.0.0.1:8080/notes/page"));
  EXPECT_FALSE(fw::allowed(table, "get_token", "notes", "http://localhost:8080/notes/page"));
  EXPECT_TRUE(fw::allowed(table, "get_token", "notes", "https://api.tolvex.app/notes/page"));
  // Same table, same page as the first refusal above: only the variable has changed, and the
  // answer turns to yes.
  setenv("TOLVEX_SERVER", "ws://127.0.0.1:8080", 1);
  EXPECT_TRUE(fw::allowed(table, "get_token", "notes", "http://127.0.0.1:8080/notes/page"));
  // This and the next two addresses each differ from the configured one in a single part: the
  // port, the scheme, then the host. localhost is not taken as another name for 127.0.0.1.
  EXPECT_FALSE(fw::allowed(table, "get_token", "notes", "http://127.0.0.1:8081/notes/page"));
  EXPECT_FALSE(fw::allowed(table, "get_token", "notes", "https://127.0.0.1:8080/notes/page"));
  EXPECT_FALSE(fw::allowed(table, "get_token", "notes", "http://localhost:8080/notes/page"));
  // The built-in server over plain http is refused.
  EXPECT_FALSE(fw::allowed(table, "get_token", "notes", "http://api.tolvex.app/notes/page"));
  // Labels are compared whole.
  EXPECT_FALSE(fw::allowed(table, "get_token", "notes2", "https://api.tolvex.app/"));
  // The case counts too, unlike in the host of an address.
  EXPECT_FALSE(fw::allowed(table, "get_token", "Notes", "https://api.tolvex.app/"));
  unsetenv("TOLVEX_SERVER");
}

// An origin is the scheme, the host and a port that is not the scheme's usual one. Scheme and host
// come out in lower case, user and password are left out, and an IPv6 host keeps its brackets.
TEST(HostOrigins, OriginOfAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"ulo://localhost/index.html", "ulo://localhost"}, {"HTTPS://Api.Tolvex.App:443/x?y#z", "https://api.tolvex.app"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://user:pw@host:81/p", "http://host:81"},    {"http://[::1]:9/", "http://[::1]:9"},
  };
  // "none" stands in for a refused address, so that a failure prints as a mismatch instead of
  // ending the test.
  for (auto [in, out] : cases) EXPECT_EQ(fw::origin_of(in).value_or("none"), out) << in;
  // In order: empty, no scheme, empty scheme, empty host, a port above 65535, a port that is no
  // number.
  for (const char* bad : {"", "index.html", "://x", "http://", "http://h:99999/", "http://h:x/"})
    EXPECT_FALSE(fw::origin_of(bad)) << bad;
  // The scheme alone is not enough: a local page must also have the host localhost.
  EXPECT_FALSE(fw::origin_matches(fw::OriginPattern::local(), "ulo://evil.example/index.html", "ulo"));
  EXPECT_FALSE(fw::origin_matches(fw::OriginPattern::local(), "file:///index.html", "ulo"));
}

TEST(HostWindowSpec, PageAddressesAndOptionsFromTheSpec) {
  const std::pair<const char*, const char*> addresses[] = {
      {"index.html", "ulo://localhost/index.html"},
      {"/index.html", "ulo://localhost/index.html"},
      {"", "ulo://localhost/"},
      {"settings/x.html?a=1", "ulo://localhost/settings/x.html?a=1"},
      {"https://api.tolvex.app/notes", "https://api.tolvex.app/notes"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
  };
  for (auto [in, out] : addresses) EXPECT_EQ(fw::page_address(in), out) << in;

  fw::WindowSpec spec;
  spec.title = "Tolvex";
  spec.url = "/pages.html";
  spec.width = 480;
  spec.height = 640;
  spec.x = 10;
  spec.y = 20;
  const auto o = fw::web_window_options(spec, "bridge();");
  EXPECT_EQ(o.title, "Tolvex");
  EXPECT_EQ(o.url, "ulo://localhost/pages.html");
  EXPECT_EQ(std::tuple(o.width, o.height, o.x, o.y), std::tuple(480, 640, std::optional(10), std::optional(20)));
  EXPECT_EQ(o.init_script, "bridge();");

  // Each flag reaches its own option and no other: one flipped at a time from the defaults.
  using Flags = std::array<bool, 10>;
  // This list and the one in option_flags must name the same fields in the same order, as the
  // arrays are compared place by place. A new flag goes into both, into `flags`, and into the size
  // of Flags.
  auto spec_flags = [](const fw::WindowSpec& s) {
    return Flags{s.resizable,     s.focusable,    s.focus,   s.transparent, s.decorations,
                 s.always_on_top, s.skip_taskbar, s.visible, s.drag_drop,   s.accelerated};
  };
  auto option_flags = [](const ulo::platform::WebWindowOptions& w) {
    return Flags{w.resizable,     w.focusable,    w.focus,   w.transparent, w.decorations,
                 w.always_on_top, w.skip_taskbar, w.visible, w.drag_drop,   w.accelerated};
  };
  // Pointers to members let the loop flip a flag by its index. Keep the order of the lists above,
  // or the "flag" number in a failure points at the wrong one.
  bool fw::WindowSpec::*const flags[] = {
      &fw::WindowSpec::resizable,    &fw::WindowSpec::focusable,   &fw::WindowSpec::focus,
      &fw::WindowSpec::transparent,  &fw::WindowSpec::decorations, &fw::WindowSpec::always_on_top,
      &fw::WindowSpec::skip_taskbar, &fw::WindowSpec::visible,     &fw::WindowSpec::drag_drop,
      &fw::WindowSpec::accelerated,
  };
  // The defaults must agree before single flips can tell anything.
  EXPECT_EQ(option_flags(fw::web_window_options(fw::WindowSpec{}, "")), spec_flags(fw::WindowSpec{}));
  // With i = 3 only `transparent` is flipped. Were it wired to `decorations`, two places would
  // differ from the spec; a test with all defaults could miss that when both hold the same value.
  for (std::size_t i = 0; i < std::size(flags); ++i) {
    fw::WindowSpec one;
    one.*flags[i] = !(one.*flags[i]);
    EXPECT_EQ(option_flags(fw::web_window_options(one, "")), spec_flags(one)) << "flag " << i;
  }
}

// The command is named "cmd", which the expected error texts below repeat. There is no responder,
// as the readers only look at the arguments.
fw::Invocation call(nlohmann::json args, bool raw = false) {
  return fw::Invocation("cmd", std::move(args), raw, "main", "ulo://localhost/", nullptr);
}

TEST(HostArgs, ReadersAcceptAndRefuseByKind) {
  using nlohmann::json;
  // A whole number is accepted where a fraction may stand, but a number inside a text is not.
  EXPECT_EQ(fw::arg_number(call({{"x", 10}}), "x").value(), 10.0);
  EXPECT_EQ(fw::arg_number(call({{"x", 20.5}}), "x").value(), 20.5);
  EXPECT_FALSE(fw::arg_number(call({{"x", "1"}}), "x"));
  EXPECT_EQ(fw::arg_number(call({{"y", 1}}), "x").error(), "invalid args `x` for command `cmd`: missing field `x`");
  EXPECT_EQ(fw::arg_unsigned(call({{"gen", 7}}), "gen").value(), 7u);
  EXPECT_FALSE(fw::arg_unsigned(call({{"gen", 1.5}}), "gen"));
  EXPECT_FALSE(fw::arg_unsigned(call({{"gen", -1}}), "gen"));
  // The largest 64-bit value must come through exactly; read by way of a double it would be
  // rounded to 18446744073709551616.
  EXPECT_EQ(fw::arg_unsigned(call({{"gen", 18446744073709551615ull}}), "gen").value(), 18446744073709551615ull);
  EXPECT_EQ(fw::arg_integer(call({{"size", 60}}), "size").value(), 60);
  // JSON keeps 60.0 as a floating value, so it is refused although it is whole. The next value is
  // above the signed 64-bit range and must be refused, not wrapped to -1.
  EXPECT_FALSE(fw::arg_integer(call({{"size", 60.0}}), "size"));
  EXPECT_FALSE(fw::arg_integer(call({{"size", 18446744073709551615ull}}), "size"));
  EXPECT_TRUE(fw::arg_flag(call({{"on", true}}), "on").value());
  // Without .value() the check is on the result itself: the reader must fail. A null is not read
  // as false.
  EXPECT_FALSE(fw::arg_flag(call({{"on", nullptr}}), "on"));
  EXPECT_FALSE(fw::arg_text(call({{"t", nullptr}}), "t"));
  // Here the reader succeeds and its value is empty: for an optional text, absent and null both
  // mean none. A value of another kind, such as 3 below, is still an error.
  EXPECT_FALSE(fw::arg_optional_text(call(json::object()), "id").value());
  EXPECT_FALSE(fw::arg_optional_text(call({{"id", nullptr}}), "id").value());
  EXPECT_EQ(*fw::arg_optional_text(call({{"id", "a"}}), "id").value(), "a");
  EXPECT_FALSE(fw::arg_optional_text(call({{"id", 3}}), "id"));
  // Not an object: every argument is missing; raw bytes: nothing can be read.
  EXPECT_FALSE(fw::arg_text(call(json::array({1})), "t"));
  // Raw bytes are an error even for an optional argument, which would otherwise pass as absent.
  EXPECT_FALSE(fw::arg_optional_text(call("AAEC", true), "id"));
  auto wrong = fw::arg_flag(call({{"on", "yes"}}), "on");
  // rfind with position 0 tests for a beginning, so the wording after the colon may change freely.
  EXPECT_EQ(wrong.error().rfind("invalid args `on` for command `cmd`: ", 0), 0u) << wrong.error();
}

// Writes each answer down as text, "ok " or "err " before the JSON, so a test can check how many
// answers came, and in what order.
struct Recorder : fw::Responder {
  // Not owned: the vector must outlive the invocation that holds this responder.
  std::vector<std::string>* out;
  explicit Recorder(std::vector<std::string>* o) : out(o) {}
  void resolve(nlohmann::json v) override { out->push_back("ok " + v.dump()); }
  void reject(nlohmann::json v) override { out->push_back("err " + v.dump()); }
};

TEST(HostInvocation, AnsweredExactlyOnceEvenWhenDropped) {
  std::vector<std::string> got;
  {
    // The first answer counts; the second resolve and the late reject must leave no trace.
    fw::Invocation a("a", {}, false, "main", "", std::make_unique<Recorder>(&got));
    a.resolve(1);
    a.resolve(2);
    a.reject("late");
    fw::Invocation b("b", {}, false, "main", "", std::make_unique<Recorder>(&got));
    // The duty to answer moves along with the invocation. At the closing brace `c` goes unanswered
    // and rejects in the name of "b", while the emptied `b` must stay silent; an answer from both
    // would make three entries.
    fw::Invocation c = std::move(b);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "ok 1");
  EXPECT_EQ(got[1], "err \"command b ended without an answer\"");
}

TEST(HostAssets, BrotliStoreAndContentTypes) {
  // "hello" compressed by brotli at quality 11.
  static const std::uint8_t hello[] = {0x0b, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};
  // The last number is the unpacked size, 5 for "hello"; 0 means it is not known. Both entries
  // share the same bytes, so both ways of unpacking must give the same body.
  fw::EmbeddedFile files[] = {{"/assets/a.js", hello, sizeof hello, 5}, {"/index.html", hello, sizeof hello, 0}};
  fw::AssetStore s(files);
  auto js = s.get("/assets/a.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "hello");
  EXPECT_EQ(js->mime, "text/javascript");
  // "/" is served from the /index.html entry.
  auto idx = s.get("/");  // unknown size: streamed
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->body, "hello");
  EXPECT_FALSE(s.get("/missing.css"));
  // The content goes before the name: a .js file that starts as HTML is text/html, even after
  // spaces or in capitals as in /x.bin, and a .dat file is known as a font by its first bytes.
  // Otherwise the extension decides, and without one the type is octet-stream.
  const std::tuple<const char*, std::string, const char*> types[] = {
      {"/index.html", "<!doctype html><html>", "text/html"},
      {"/x.bin", "  <!DOCTYPE html>", "text/html"},
      {"/a.css", "body{}", "text/css"},
      {"/f.woff2", "wOF2....", "font/woff2"},
      {"/f.dat", "wOFF....", "font/woff"},
      {"/i.png", "\x89PNG\r\n\x1a\n", "image/png"},
      {"/noext", "plain", "application/octet-stream"},
      {"/a.js", "<html>", "text/html"},
  };
  for (const auto& [path, bytes, mime] : types) EXPECT_EQ(fw::mime_type(path, bytes), mime) << path;
  // The pages built into the program, which must hold at least the one the round window opens.
  EXPECT_GT(ulo_lib::embedded_page_store().size(), 0u);
  EXPECT_TRUE(ulo_lib::embedded_page_store().get("/index.html"));
}

TEST(HostKeys, KeyTexts) {
  // Left the text as typed, right its one normal form: modifiers in lower case, shift before
  // control however they were typed, and a letter as its key code. An empty right side means the
  // text must be refused.
  const std::pair<const char*, const char*> ok[] = {
      {"alt+y", "alt+KeyY"},    {"Alt+C", "alt+KeyC"},      {"ctrl+shift+KeyK", "shift+control+KeyK"},
      {"super+F5", "super+F5"}, {"alt+space", "alt+Space"}, {"control+Digit1", "control+Digit1"},
      {"CmdOrCtrl", ""},
  };
  for (auto [in, out] : ok) {
    auto k = fw::parse_key(in);
    if (std::string_view(out).empty()) {
      EXPECT_FALSE(k) << in;
      continue;
    }
    ASSERT_TRUE(k) << in;
    EXPECT_EQ(fw::key_text(k.value()), out);
  }
  // In order: nothing, a modifier without a key, two keys, an unknown modifier, and a plus sign in
  // the key's place.
  for (const char* bad : {"", "alt+", "alt+y+z", "hyper+y", "alt++"}) EXPECT_FALSE(fw::parse_key(bad)) << bad;
}

TEST(HostBridge, MessagesAndEventStatements) {
  auto m = fw::parse_bridge_message(R"({"n":"abc","k":"invoke","c":"echo","a":{"v":1},"r":false,"i":0})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "echo");
  EXPECT_EQ(m->args["v"], 1);
  EXPECT_FALSE(fw::parse_bridge_message("[1]"));
  // Refused because the member "n" is missing.
  EXPECT_FALSE(fw::parse_bridge_message(R"({"k":"invoke","c":"x"})"));
  // A payload can never break out of its string literal.
  auto s = fw::emit_statement("ulo:line", R"({"text":"\");alert(1);//"})");
  // The payload's JSON is quoted once more as a script string: its backslash and quote, \", become
  // \\\", so the string ends only at the final quote.
  EXPECT_EQ(s, R"(window.__ULO__&&window.__ULO__.__emit("ulo:line","{\"text\":\"\\\");alert(1);//\"}");)");
  EXPECT_TRUE(fw::valid_event_name("ulo:audio-end"));
  // The name is held to a checked form, so one with a quote in it is refused.
  EXPECT_FALSE(fw::valid_event_name("ulo:x\");"));
  EXPECT_NE(fw::bridge_script("n0nce").find("\"n0nce\""), std::string::npos);
}

TEST(HostBridge, MessagesGoThroughTheStrictReader) {
  // The arguments' tree keeps a member named twice inside them, without positions.
  auto m = fw::parse_bridge_message(
      "{\"n\":\"abc\",\"k\":\"invoke\",\"c\":\"gate_edit\",\n"
      "\"a\":{\"edits\":[{\"index\":0,\"text\":\"a\",\"text\":\"b\"}]},\"r\":false,\"i\":0}");
  ASSERT_TRUE(m) << m.error().message();
  // Points into `m`, so it must not be used once the message is moved into the invocation below.
  const auto* edits = m->args_tree.find("edits");
  ASSERT_NE(edits, nullptr);
  ASSERT_EQ(edits->items().size(), 1u);
  // The tree keeps both "text" members, a and b, so a command can notice the repeat; the plain
  // form has just b.
  EXPECT_EQ(edits->items()[0].count("text"), 2u);
  EXPECT_FALSE(edits->has_position());
  EXPECT_FALSE(edits->items()[0].members()[1].value.has_position());
  EXPECT_EQ(m->args["edits"][0]["text"], "b");  // the plain form: the last one
  // Takes the message over, tree included; from here on the arguments are read through `inv`.
  auto inv = fw::invocation_of(std::move(*m), "main", "ulo://localhost/", nullptr);
  EXPECT_EQ(inv.name(), "gate_edit");
  auto tree = fw::arg_tree(inv, "edits");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree.value().items()[0].count("text"), 2u);
  EXPECT_EQ(fw::arg_tree(inv, "none").error(), fw::missing_arg_text("gate_edit", "none"));

  // Messages the reader refuses: the faults of any outside text, and a message naming one of its
  // own members twice.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // Among these are arrays nested 130 deep, a second value after the message, a leading byte order
  // mark, and a repeated "n" whose last value would be the right one: taking the last is allowed
  // inside the arguments, not for the message's own members.
  for (const std::string& bad : {
           std::string("[1]"),
           std::string(R"({"k":"invoke","c":"x"})"),
           std::string(R"({"n":"a","k":"invoke","c":"x","a":{"t":"\xFF"}})"),
           std::string(R"({"n":"a","k":"invoke","c":"x","a":)") + deep + "}",
           std::string(R"({"n":"a","k":"invoke","c":"x","a":{}} {})"),
           std::string(R"({"n":"a","k":"invoke","c":"x","c":"y"})"),
           std::string(R"({"n":"wrong","n":"a","k":"invoke","c":"x"})"),
           std::string("\xEF\xBB\xBF{\"n\":\"a\",\"k\":\"invoke\",\"c\":\"x\"}"),
       }) {
    EXPECT_FALSE(fw::parse_bridge_message(bad)) << bad;
  }
  // Raw payloads and listen ids read as before.
  auto raw = fw::parse_bridge_message(R"({"n":"a","k":"invoke","c":"x","a":"AAEC","r":true,"i":0})");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->raw);
  auto listen = fw::parse_bridge_message(R"({"n":"a","k":"listen","c":"ulo:line","a":{},"r":false,"i":7})");
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->id, 7u);
}

TEST(HostBridge, AnswersKeepTheirMembersInTheOrderTheyWerePut) {
  // The ordered form keeps members as they were put; the plain json sorts them by name. The names
  // here are put in reverse alphabetical order, so any detour through the plain form shows.
  auto record = nlohmann::ordered_json::object();
  record["zeta"] = 1;
  record["alpha"] = nlohmann::ordered_json::object();
  record["alpha"]["y"] = true;
  record["alpha"]["b"] = nullptr;
  EXPECT_EQ(fw::reply_ok(record), R"({"ok":{"zeta":1,"alpha":{"y":true,"b":null}}})");

  // Overrides both forms of resolve and marks the plain one, so the text tells which of them was
  // called.
  struct Ordered : fw::Responder {
    std::string* out;
    explicit Ordered(std::string* o) : out(o) {}
    void resolve(nlohmann::ordered_json v) override { *out = v.dump(); }
    void resolve(nlohmann::json v) override { *out = "plain " + v.dump(); }
    void reject(nlohmann::json v) override { *out = "err " + v.dump(); }
  };
  std::string ordered, plain;
  fw::Invocation("a", {}, false, "main", "", std::make_unique<Ordered>(&ordered)).resolve(record);
  EXPECT_EQ(ordered, R"({"zeta":1,"alpha":{"y":true,"b":null}})");
  // A responder that takes only the plain form still gets every answer.
  std::vector<std::string> got;
  // Recorder overrides only the plain form, so the ordered answer has to reach it converted, with
  // its members sorted: alpha before zeta, b before y.
  fw::Invocation("b", {}, false, "main", "", std::make_unique<Recorder>(&got)).resolve(record);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"(ok {"alpha":{"b":null,"y":true},"zeta":1})");
}

TEST(HostConfig, RoundWindowAndIdentity) {
  auto c = ulo_lib::build_context(fw::AssetStore{});
  // Written out here, so it has to be raised together with the program's version.
  EXPECT_EQ(c.version, "0.4.45");
  EXPECT_EQ(c.identifier, "app.tolvex.ulo");
  EXPECT_EQ(c.product_name, "tolvex");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tolvex");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(560, 300));
  // Joined in one check, so a failure does not tell which flag was wrong.
  EXPECT_TRUE(w.transparent && w.always_on_top && w.skip_taskbar && w.drag_drop && w.focus);
  EXPECT_FALSE(w.decorations || w.focusable || w.resizable || w.shadow);
  EXPECT_FALSE(w.accelerated);  // painted where it changed, not composited whole every frame
  ASSERT_TRUE(c.default_icon);
  // 32 x 32 pixels of 4 bytes each.
  EXPECT_EQ(c.default_icon->rgba.size(), 4096u);
  // Corners transparent, the centre of the disc dark or teal, opaque.
  EXPECT_EQ(c.default_icon->rgba[3], 0);
  // The alpha byte in row 16, column 4: (16 * 32 + 4) * 4 + 3 = 2067.
  EXPECT_EQ(c.default_icon->rgba[(16 * 32 + 4) * 4 + 3], 255);
  // at() throws when the service or its setting is missing, which fails the test too.
  EXPECT_EQ(c.services.at("updater").at("endpoints").rfind("https://", 0), 0u);
  EXPECT_NE(c.services.at("updater").at("endpoints").find("/releases/latest.json"), std::string::npos);
  EXPECT_EQ(c.package.at("authors"), "Drelmark");
}

}  // namespace
