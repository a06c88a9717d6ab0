// The workspace upload against the loopback test server: what is sent, byte for byte, and every
// outcome of the request.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/async.hpp"
#include "runtime/log.hpp"
#include "support/test_server.hpp"
#include "upload/workspace.hpp"
#include "upload_support.hpp"

namespace {

using namespace ulo_lib;
using namespace upload_test;
using ulo_test::closed_port;
using ulo_test::Reply;
using ulo_test::TestServer;
namespace rt = ulo::rt;
using namespace std::chrono_literals;

// Runs the whole upload to its end on the calling thread and returns the sentence for the user, so
// logs and server requests can be checked straight afterwards.
std::string upload(std::vector<fs::path> paths, const std::string& server, std::string token = "tok",
                   UploadOptions options = {}) {
  return rt::block_on(workspace_upload(std::move(paths), server, std::move(token), std::move(options)));
}

// Counts warnings of the upload's own log target whose message begins with the prefix. Matching
// only the start lets a test leave out a changing tail such as a port, and the bare "workspace
// upload:" catches every message that opens that way.
std::size_t warnings(const ulo::log::Capture& cap, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& l : cap.lines())
    if (l.level == ulo::log::Level::Warn && l.target == "ulo_lib::upload" && l.message.starts_with(prefix)) ++n;
  return n;
}

// The nine paths fall into three groups. Two files and the link to a file are sent. The folder,
// the link to it, the pipe and the socket are the 4 skipped. The broken link and the vanished path
// cannot be statted, so each gives a warning and is left out of the skipped count.
TEST(WorkspaceUpload, SendsOnlyRegularFilesExactly) {
  TempDir dir;
  auto a = dir.file("a.txt", "alpha");
  // 4 + 1 + 2 + 3 + 2 = 12 bytes; the explicit length carries them past the NUL.
  auto b = dir.file("b \"2\".PDF", std::string("%PDF\0\r\n--x\r\n", 12));
  std::vector<fs::path> paths = {
      a,
      dir.folder("sub"),
      dir.fifo("pipe"),
      dir.link("link.txt", a),  // a link to a file: sent under its own name
      dir.link("dirlink", dir.path / "sub"),
      dir.link("broken", dir.path / "missing"),  // only a warning
      b,
      dir.socket("sock"),
      dir.path / "vanished",
  };
  TestServer srv;
  // The names are escaped for JSON here and appear unescaped in the summary, which is built from
  // this answer.
  srv.route("POST", "/workspace/files", Reply::json(201, stored({"a.txt", "link.txt", "b \\\"2\\\".PDF"})));
  ulo::log::Capture cap;
  EXPECT_EQ(upload(paths, srv.base_url()), "3 files in workspace: a.txt, link.txt, b \"2\".PDF (4 skipped)");
  EXPECT_EQ(warnings(cap, "workspace upload: cannot stat a dropped path: "), 2u);

  ASSERT_EQ(srv.request_count(), 1u);
  auto r = srv.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/workspace/files");
  EXPECT_EQ(r.header("authorization"), "Bearer tok");
  EXPECT_FALSE(r.header("transfer-encoding"));
  auto boundary = boundary_of(r.header("content-type").value_or(""));
  // Four groups of 16 hex digits and three hyphens make 67. A content type of another form gives
  // an empty boundary, so this also stops the test before comparing bodies.
  ASSERT_EQ(boundary.size(), 67u) << r.header("content-type").value_or("");
  // The boundary is random for each upload, so the expected body can only be built from the one
  // the server received.
  std::string body =
      expected_body(boundary, {{"a.txt", "text/plain", "alpha"},
                               {"link.txt", "text/plain", "alpha"},
                               {"b \\\"2\\\".PDF", "application/pdf", std::string("%PDF\0\r\n--x\r\n", 12)}});
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
  // The body is exactly what followed the head: nothing chunked, nothing extra.
  EXPECT_TRUE(r.raw.ends_with("\r\n\r\n" + body));
}

TEST(WorkspaceUpload, NothingToSend) {
  TempDir dir;
  TestServer srv;
  ulo::log::Capture cap;
  // Folders and special objects only: the summary, even signed out.
  EXPECT_EQ(upload({dir.folder("x"), dir.fifo("p")}, srv.base_url(), ""),
            "nothing sent: only folders and special files were dropped");
  // Every path vanished: nothing to show, one warning each.
  EXPECT_EQ(upload({dir.path / "gone1", dir.path / "gone2"}, srv.base_url()), "");
  // The folder and the pipe in the call before add nothing here: both warnings come from the two
  // missing paths.
  EXPECT_EQ(warnings(cap, "workspace upload: cannot stat a dropped path: No such file or directory"), 2u);
  // A file while signed out.
  EXPECT_EQ(upload({dir.file("f.txt", "x")}, srv.base_url(), ""), "sign in first");
  // The capture covers all three calls, yet there is one such warning. The first call also had no
  // token, so the token matters only once there is a file to send.
  EXPECT_EQ(warnings(cap, "workspace upload: no session token"), 1u);
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST(WorkspaceUpload, LimitsRefuseBeforeAnyOpen) {
  TempDir dir;
  TestServer srv;
  std::vector<fs::path> many;
  for (int i = 0; i < 21; ++i) many.push_back(dir.file("f" + std::to_string(i), "x"));
  std::atomic<int> opens{0};
  UploadOptions o;
  // Counts each open and then passes it to the real function, so the count is the only change in
  // behaviour.
  o.open_file = [&](const fs::path& p) {
    ++opens;
    return open_upload_file(p);
  };
  EXPECT_EQ(upload(many, srv.base_url(), "tok", o), "not sent: at most 20 files at a time");
  auto big = dir.path / "big.bin";
  { std::ofstream(big) << ""; }
  // Sets the size to one byte over 25 MB without writing the data; the limit check goes by the
  // size of the file.
  fs::resize_file(big, 26214401);
  EXPECT_EQ(upload({many[0], big}, srv.base_url(), "tok", o), "not sent: big.bin is over 25 MB");
  // Covers both refusals above: the count and the size are judged before a file is opened.
  EXPECT_EQ(opens.load(), 0);
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST(WorkspaceUpload, AFailedOpenSendsNothing) {
  TempDir dir;
  TestServer srv;
  srv.route("POST", "/workspace/files", Reply::json(201, stored({"x"})));
  auto one = dir.file("one.txt", "1"), two = dir.file("two.txt", "2"), three = dir.file("three.txt", "3");
  std::vector<std::string> opened;
  UploadOptions o;
  // The return type must be spelled out, because the two returns have different types and could
  // not be deduced to one.
  o.open_file = [&](const fs::path& p) -> ulo::Result<UniqueFd> {
    opened.push_back(p.filename());
    if (p == two) return ulo::Error("Device or resource busy");
    return open_upload_file(p);
  };
  // Taken just before the upload as the baseline. Listing the descriptors opens one itself, but it
  // does so in both counts and cancels out.
  auto fds = open_fd_count();
  ulo::log::Capture cap;
  // One unreadable file gives up the whole upload, and the message names it without its folder.
  EXPECT_EQ(upload({one, two, three}, srv.base_url(), "tok", o), "not read: two.txt");
  EXPECT_EQ(opened, (std::vector<std::string>{"one.txt", "two.txt"}));  // the third is never opened
  EXPECT_EQ(open_fd_count(), fds);                                      // the first is closed again
  EXPECT_EQ(warnings(cap, "workspace upload: cannot open a file: Device or resource busy"), 1u);
  EXPECT_EQ(srv.request_count(), 0u);
}

// A plain read-only open of a FIFO waits until a writer appears, and here none ever does, so a
// blocking open would stop the test for good. The open must return and then refuse the object by
// its kind.
TEST(WorkspaceUpload, OpeningNeverHangsOnAFifo) {
  TempDir dir;
  auto fifo = dir.fifo("p");
  auto got = open_upload_file(fifo);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "not a regular file");
  auto missing = open_upload_file(dir.path / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  EXPECT_TRUE(open_upload_file(dir.file("f", "x")));
}

// Only 201 is success: 200 and 202 fail even with a well-formed list. After a 201 the files count
// as uploaded, so a bad body changes the sentence to say so. In the row without `bytes`, column 42
// is the brace that closes the file object, where the missing field is noticed. The last row shows
// that the summary uses the server's name and not the local "a.txt".
TEST(WorkspaceUpload, AnswersOtherThan201) {
  struct Case {
    Reply reply;
    const char* text;
    // The start of the one warning expected, or null when the upload must log none.
    const char* warning;
  } cases[] = {
      {Reply::json(200, stored({"a.txt"})), "upload failed (200)", "workspace upload: server answered 200 OK"},
      {Reply::json(202, stored({"a.txt"})), "upload failed (202)", "workspace upload: server answered 202 Accepted"},
      {Reply::json(409, "{}"), "workspace has too much waiting, remove uploads or hire a worker",
       "workspace upload: server answered 409 Conflict"},
      {Reply::json(413, "{}"), "not sent: too large, max 25 MB per file and 20 files",
       "workspace upload: server answered 413 Payload Too Large"},
      {Reply::empty(500), "upload failed (500)", "workspace upload: server answered 500 Internal Server Error"},
      {Reply::empty(599), "upload failed (599)", "workspace upload: server answered 599 <unknown status code>"},
      {Reply::json(201, ""), "uploaded, but the answer could not be read",
       "workspace upload: unreadable answer: EOF while parsing a value at line 1 column 0"},
      {Reply::text(201, "<html>ok</html>", "text/html"), "uploaded, but the answer could not be read",
       "workspace upload: unreadable answer: expected value at line 1 column 1"},
      {Reply::json(201, R"({"files":[{"id":"i","name":"a","path":"p"}]})"),
       "uploaded, but the answer could not be read",
       "workspace upload: unreadable answer: missing field `bytes` at line 1 column 42"},
      {Reply::json(201, R"({"files":[]})"), "nothing sent: only folders and special files were dropped", nullptr},
      {Reply::json(201, stored({"Server Name.txt"})), "1 file in workspace: Server Name.txt", nullptr},
  };
  TempDir dir;
  auto f = dir.file("a.txt", "alpha");
  for (auto& c : cases) {
    // A new server and capture for each row keep the request and warning counts from adding up
    // across rows.
    TestServer srv;
    srv.route("POST", "/workspace/files", c.reply);
    ulo::log::Capture cap;
    EXPECT_EQ(upload({f}, srv.base_url()), c.text) << c.text;
    if (c.warning) {
      EXPECT_EQ(warnings(cap, c.warning), 1u)
          << c.warning << " / " << (cap.lines().empty() ? "" : cap.lines().back().message);
    } else {
      EXPECT_EQ(warnings(cap, "workspace upload:"), 0u);
    }
    // One request for every row: an error status is not tried again.
    EXPECT_EQ(srv.request_count(), 1u);
  }
}

TEST(WorkspaceUpload, NoAnswer) {
  TempDir dir;
  auto f = dir.file("a.txt", "alpha");
  UploadOptions quick;
  // Short enough to keep the hanging case quick; the cases that fail by themselves use the
  // default.
  quick.timeout = 300ms;
  {
    // Nothing listens.
    ulo::log::Capture cap;
    EXPECT_EQ(upload({f}, "http://127.0.0.1:" + std::to_string(closed_port())),
              "upload failed: no connection to the server");
    // The prefix stops before the port, which differs from run to run.
    EXPECT_EQ(warnings(cap, "workspace upload: no answer: error sending request for url (http://127.0.0.1:"), 1u);
  }
  {
    // The server never answers: the one deadline ends the call.
    TestServer srv;
    srv.route("POST", "/workspace/files", Reply::hang());
    ulo::log::Capture cap;
    // Running out of time without a status gives the same sentence as a refused connection.
    EXPECT_EQ(upload({f}, srv.base_url(), "tok", quick), "upload failed: no connection to the server");
    EXPECT_EQ(warnings(cap, "workspace upload: no answer: "), 1u);
  }
  {
    // The connection is cut without an answer.
    TestServer srv;
    srv.route("POST", "/workspace/files", Reply::cut_connection());
    EXPECT_EQ(upload({f}, srv.base_url()), "upload failed: no connection to the server");
  }
  {
    // A bad address.
    EXPECT_EQ(upload({f}, "nowhere"), "upload failed: no connection to the server");
  }
}

TEST(WorkspaceUpload, A201WhoseBodyStallsPastTheDeadlineIsUnreadable) {
  TempDir dir;
  auto f = dir.file("a.txt", "alpha");
  TestServer srv;
  Reply slow = Reply::json(201, stored({"a.txt"}));
  // The head with the 201 arrives, then the body waits 30 s, far beyond the 400 ms deadline set
  // below.
  slow.stall_after_head = 30s;
  srv.route("POST", "/workspace/files", slow);
  UploadOptions quick;
  quick.timeout = 400ms;
  ulo::log::Capture cap;
  // The status was already known when time ran out, so the text must not claim a failed upload,
  // which could lead the user to send the files twice. The absent body is parsed as an empty one,
  // hence the EOF in the warning.
  EXPECT_EQ(upload({f}, srv.base_url(), "tok", quick), "uploaded, but the answer could not be read");
  EXPECT_EQ(warnings(cap, "workspace upload: unreadable answer: EOF while parsing a value"), 1u);
}

TEST(WorkspaceUpload, RedirectsCarryTheTokenOnlyToTheSameOrigin) {
  TempDir dir;
  auto f = dir.file("a.txt", "alpha");
  // Both servers run at once on different ports, so either host name leads to another origin; the
  // port alone is enough to drop the token.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    TestServer first, other;
    // 307 keeps the method and the body, so the client has to send the file a second time from its
    // start.
    first.route("POST", "/workspace/files",
                Reply::redirect("http://" + host + ":" + std::to_string(other.port()) + "/in", 307));
    other.route("POST", "/in", Reply::json(201, stored({"a.txt"})));
    EXPECT_EQ(upload({f}, first.base_url()), "1 file in workspace: a.txt") << host;
    ASSERT_EQ(other.request_count(), 1u);
    auto r = other.requests()[0];
    // The token must not reach the other origin, though the upload itself still succeeds there.
    EXPECT_FALSE(r.header("authorization")) << host;
    // The body went again, whole.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_NE(r.body.find("\r\n\r\nalpha\r\n"), std::string::npos);
  }
  // Within the same origin the token stays.
  TestServer srv;
  // 308 also repeats the POST with its body; only the path changes here, so host and port stay the
  // same.
  srv.route("POST", "/workspace/files", Reply::redirect(srv.url("/workspace/files2"), 308));
  srv.route("POST", "/workspace/files2", Reply::json(201, stored({"a.txt"})));
  EXPECT_EQ(upload({f}, srv.base_url()), "1 file in workspace: a.txt");
  // The redirected request and its repeat both land on this server, so index 1 below is the
  // repeat.
  ASSERT_EQ(srv.request_count(), 2u);
  EXPECT_EQ(srv.requests()[1].header("authorization"), "Bearer tok");
}

}  // namespace
