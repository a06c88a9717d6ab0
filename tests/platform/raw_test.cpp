// The system calls beneath the toolkit, against the real file system and loopback sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "platform/raw/files.hpp"
#include "platform/raw/sockets.hpp"
#include "platform/raw/threads.hpp"

namespace fs = std::filesystem;
namespace raw = ulo::platform::raw;

namespace {

// Gives a test its own fresh folder and deletes it with its contents afterwards, so fixed names
// such as "file" and "log" cannot meet leftovers.
class RawFiles : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ulo-raw-XXXXXX").string();
    // The call fills in the trailing XXXXXX within tmpl itself, so dir_ may be taken from tmpl
    // only afterwards. A failure here is fatal and skips the test body, which would otherwise work
    // on relative paths.
    ASSERT_EQ(raw::make_unique_folder(tmpl), 0);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is flushed before the
  // next step reads it. An existing file is emptied first.
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // A missing file reads as an empty string, the same as an empty one, so callers compare with
  // text that is not empty.
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

bool close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  // On a bad descriptor fcntl gives -1, which has the FD_CLOEXEC bit set. Without the sign test a
  // closed descriptor would pass as close-on-exec.
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A dangling link is the hard case: a plain creating open would follow it and make the file it
// points to. Here it must be refused like an existing file.
TEST_F(RawFiles, ANewFileRefusesWhateverIsThereAndNeverFollowsALink) {
  struct Row {
    const char* what;
    void (*make)(const fs::path& at, const fs::path& dir);
    int err;
  };
  const Row rows[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, 0},
      {"a file", [](const fs::path& at, const fs::path&) { put(at, "old"); }, EEXIST},
      {"a link to a file", [](const fs::path& at, const fs::path& dir) {
         put(dir / "target", "old");
         fs::create_symlink(dir / "target", at);
       }, EEXIST},
      {"a dangling link", [](const fs::path& at, const fs::path& dir) { fs::create_symlink(dir / "nowhere", at); },
       EEXIST},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The folder is made anew for the row, since a file or link left by the row before would
    // itself cause EEXIST.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const fs::path at = dir_ / "new";
    r.make(at, dir_);
    int fd = -1;
    EXPECT_EQ(raw::create_new_file(at, 0600, fd), r.err);
    if (r.err == 0) {
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(close_on_exec(fd));
      EXPECT_EQ(raw::write_all(fd, "bytes", 5), 0);
      EXPECT_EQ(raw::sync_fd(fd), 0);
      EXPECT_EQ(raw::close_fd(fd), 0);
      EXPECT_EQ(get(at), "bytes");
      raw::FileKind kind;
      ASSERT_EQ(raw::stat_path(at, kind), 0);
      EXPECT_TRUE(kind.regular);
      EXPECT_EQ(kind.size, 5u);
      // The mode holds the permission bits alone, without the file type bits that stat reports
      // beside them.
      EXPECT_EQ(kind.mode, 0600u);
    } else {
      EXPECT_LT(fd, 0);
      // Creating through the dangling link would have made this file, so its absence shows that
      // the link was not followed.
      EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
      if (fs::exists(dir_ / "target")) {
        // The old text shows that the link's target was neither emptied nor written through.
        EXPECT_EQ(get(dir_ / "target"), "old");
      }
    }
  }
}

TEST_F(RawFiles, AWholeFileReplacesALongerOneAndReadsBackAsWritten) {
  const fs::path p = dir_ / "file";
  // The old text has to be the longer one. Writing "short" over its first five bytes without
  // truncating would leave "shorth longer text..." behind.
  put(p, "a much longer text than the one that replaces it");
  ASSERT_EQ(raw::write_whole_file(p, "short"), 0);
  auto read = raw::read_whole_file(p);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), "short");

  auto missing = raw::read_whole_file(dir_ / "missing");
  // The result holds either the text or the errno value, so a missing file differs from an empty
  // one.
  ASSERT_TRUE(std::holds_alternative<int>(missing));
  EXPECT_EQ(std::get<int>(missing), ENOENT);
  EXPECT_EQ(raw::write_whole_file(dir_ / "no-folder" / "file", "x"), ENOENT);
}

// Opening a fifo for reading normally waits for a writer, and there is none here, so a blocking
// open would hang the test. A fifo or folder is no error: the call answers 0, sets regular to
// false and gives no descriptor.
TEST_F(RawFiles, OnlyARegularFileIsOpenedForReadingAndNothingWaitsOnAFifo) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  put(dir_ / "file", "content");
  struct Row {
    const char* name;
    int err;
    bool regular;
  };
  const Row rows[] = {{"fifo", 0, false}, {"folder", 0, false}, {"file", 0, true}, {"missing", ENOENT, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int fd = -2;
    // Starts as the opposite of the expected answer, so the check fails unless the call sets it,
    // even on the ENOENT row.
    bool regular = !r.regular;
    EXPECT_EQ(raw::open_regular_for_reading(dir_ / r.name, fd, regular), r.err);
    EXPECT_EQ(regular, r.regular);
    if (!r.regular) {
      EXPECT_LT(fd, 0);
      continue;
    }
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(close_on_exec(fd));
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // reads block from then on
    char buf[16];
    std::size_t got = 0;
    EXPECT_EQ(raw::read_some(fd, buf, sizeof buf, got), 0);
    EXPECT_EQ(std::string(buf, got), "content");
    // The first read took all seven bytes, so without the rewind the next one would find the end
    // of the file and not "con".
    EXPECT_EQ(raw::rewind_fd(fd), 0);
    EXPECT_EQ(raw::read_some(fd, buf, 3, got), 0);
    EXPECT_EQ(std::string(buf, got), "con");
    raw::close_fd(fd);
  }
}

TEST_F(RawFiles, AppendingKeepsWhatIsThereAndTruncatingEmptiesIt) {
  const fs::path p = dir_ / "log";
  put(p, "earlier\n");
  int fd = -1;
  std::size_t size = 0;
  ASSERT_EQ(raw::open_for_appending(p, 0644, fd, size), 0);
  EXPECT_TRUE(close_on_exec(fd));
  // The size reported is that of the file before anything is appended: "earlier" and its newline
  // make 8 bytes.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(raw::write_all(fd, "later\n", 6), 0);
  EXPECT_EQ(get(p), "earlier\nlater\n");
  // The descriptor has written up to offset 14 by now. After the truncation the next write has to
  // land at 0; at the old offset it would leave 14 zero bytes before "new".
  EXPECT_EQ(raw::truncate_fd(fd), 0);
  EXPECT_EQ(raw::write_all(fd, "new\n", 4), 0);
  EXPECT_EQ(get(p), "new\n");
  raw::close_fd(fd);
}

TEST_F(RawFiles, FoldersAreExchangedInOneStepAndLinksNeverReplaceAFile) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  put(dir_ / "a" / "which", "a");
  put(dir_ / "b" / "which", "b");
  // Both folders hold a file, and a plain rename onto a folder that is not empty fails. The
  // swapped contents show that the folders themselves changed places.
  ASSERT_EQ(raw::exchange_paths(dir_ / "a", dir_ / "b"), 0);
  EXPECT_EQ(get(dir_ / "a" / "which"), "b");
  EXPECT_EQ(get(dir_ / "b" / "which"), "a");

  put(dir_ / "one", "one");
  put(dir_ / "two", "two");
  // A rename would silently replace "two". A hard link refuses a taken name, which lets it publish
  // a file without overwriting another.
  EXPECT_EQ(raw::hard_link(dir_ / "one", dir_ / "two"), EEXIST);
  EXPECT_EQ(get(dir_ / "two"), "two");
  EXPECT_EQ(raw::hard_link(dir_ / "one", dir_ / "three"), 0);
  EXPECT_EQ(get(dir_ / "three"), "one");

  EXPECT_EQ(raw::make_folder(dir_ / "a", 0700), EEXIST);
  EXPECT_EQ(raw::make_folder(dir_ / "c", 0700), 0);
  EXPECT_EQ(raw::set_mode(dir_ / "c", 0750), 0);
  raw::FileKind kind;
  ASSERT_EQ(raw::stat_path(dir_ / "c", kind), 0);
  EXPECT_TRUE(kind.folder);
  EXPECT_EQ(kind.mode, 0750u);
}

// Follows one connection from listening to the peer's close. The client side uses plain system
// calls, so the functions under test serve only the listening side.
TEST(RawSockets, TheLoopbackListenerTakesAConnectionAndEveryDescriptorIsCloseOnExec) {
  auto l = raw::listen_on_loopback(4);
  ASSERT_EQ(l.step, raw::LoopbackListen::Done) << l.err;
  ASSERT_GE(l.fd, 0);
  EXPECT_NE(l.port, 0);
  EXPECT_TRUE(close_on_exec(l.fd));

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The port is reported in host byte order, so it needs htons here.
  to.sin_port = htons(l.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a loopback connection into the listener's backlog before anyone accepts
  // it, so one thread can connect first and accept later.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  raw::Polled wait[] = {{l.fd}};
  int ready = 0;
  ASSERT_EQ(raw::wait_for_input(wait, 5000, ready), 0);
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(wait[0].readable);
  int conn = -1;
  ASSERT_EQ(raw::accept_connection(l.fd, conn), 0);
  EXPECT_TRUE(close_on_exec(conn));
  // The accepted socket does not block, which is why the receive below answers EAGAIN at once when
  // nothing has been sent.
  EXPECT_NE(::fcntl(conn, F_GETFL) & O_NONBLOCK, 0);

  char buf[16];
  std::size_t got = 0;
  EXPECT_EQ(raw::receive_some(conn, buf, sizeof buf, true, got), EAGAIN);  // nothing sent yet
  ASSERT_EQ(::send(client, "hello", 5, 0), 5);
  raw::Polled on_conn[] = {{conn}};
  // Waiting first matters, as a receive on this socket would answer EAGAIN if the bytes had not
  // arrived yet.
  ASSERT_EQ(raw::wait_for_input(on_conn, 5000, ready), 0);
  ASSERT_EQ(raw::receive_some(conn, buf, sizeof buf, false, got), 0);
  EXPECT_EQ(std::string(buf, got), "hello");
  std::size_t sent = 0;
  EXPECT_EQ(raw::send_some(conn, "back", 4, false, sent), 0);
  EXPECT_EQ(sent, 4u);
  ASSERT_EQ(::recv(client, buf, sizeof buf, 0), 4);

  ::close(client);
  // A closed peer also counts as input. The receive then succeeds with zero bytes, which tells the
  // end of the stream from EAGAIN.
  ASSERT_EQ(raw::wait_for_input(on_conn, 5000, ready), 0);
  EXPECT_EQ(raw::receive_some(conn, buf, sizeof buf, false, got), 0);
  EXPECT_EQ(got, 0u);  // the peer closed
  // A send to a closed peer answers an error, never a SIGPIPE that ends the program.
  for (int i = 0; i < 3 && raw::send_some(conn, "x", 1, false, sent) == 0; ++i) ::usleep(10000);
  // The first send after the close can still succeed, because the kernel takes the byte before the
  // peer's reset comes back. The loop allows up to three such sends, 10 ms apart, before this one
  // has to fail.
  EXPECT_NE(raw::send_some(conn, "x", 1, false, sent), 0);

  int tcp = -1;
  ASSERT_EQ(raw::open_tcp_socket(AF_INET, tcp), 0);
  // A plain dup gives a descriptor without the close-on-exec flag, so duplicate_fd has to see to
  // it that the copy carries it.
  int dup = raw::duplicate_fd(tcp);
  int curl_socket = raw::open_socket_cloexec(AF_INET, SOCK_STREAM, 0);
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  for (int fd : {tcp, dup, curl_socket, pair[0], pair[1]}) {
    SCOPED_TRACE(fd);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(close_on_exec(fd));
    raw::close_fd(fd);
  }
  raw::close_fd(conn);
  raw::close_fd(l.fd);
}

TEST(RawSockets, AWakeEndsAWaitWithoutABound) {
  int wake_fd = -1;
  ASSERT_EQ(raw::open_wake_fd(wake_fd), 0);
  EXPECT_TRUE(close_on_exec(wake_fd));
  raw::Polled wait[] = {{wake_fd}};
  int ready = 0;
  // A bound of 0 looks once and returns, showing that nothing is ready before the wake.
  ASSERT_EQ(raw::wait_for_input(wait, 0, ready), 0);
  EXPECT_EQ(ready, 0);
  EXPECT_FALSE(wait[0].any());
  // The wake comes before the wait, on the same thread. The descriptor has to remember it, or the
  // wait with -1 below would hang.
  raw::wake(wake_fd);
  ASSERT_EQ(raw::wait_for_input(wait, -1, ready), 0);
  EXPECT_TRUE(wait[0].readable);
  raw::close_fd(wake_fd);
}

TEST(RawThreads, TheBodyRunsOnAStackOfTheSizeAskedFor) {
  struct Seen {
    bool ran = false;
    std::size_t stack = 0;
  } seen;
  // The lambda captures nothing, so it converts to a plain function pointer and its state travels
  // through the void pointer.
  auto body = [](void* p) {
    auto* s = static_cast<Seen*>(p);
    s->ran = true;
    pthread_attr_t attr;
    // Asks for the attributes of the running thread. If that fails, stack stays 0 and the size
    // check below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s->stack);
      pthread_attr_destroy(&attr);
    }
  };
  // seen lives on this stack and is read right after the call without a lock, so the call may
  // return only once the body has ended.
  ASSERT_TRUE(raw::run_on_own_stack(8u << 20, body, &seen));
  EXPECT_TRUE(seen.ran);
  // At least 8 MiB (8388608 bytes) and not exactly that, since the system may round a stack size
  // up.
  EXPECT_GE(seen.stack, std::size_t{8u << 20});
}

}  // namespace
