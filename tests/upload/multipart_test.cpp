// The multipart body: escaping, exact bytes, declared length, pieces, short files, rewind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "upload/multipart.hpp"
#include "upload_support.hpp"

namespace {

using namespace ulo_lib;
using upload_test::TempDir;

// Opens for reading only and wraps the descriptor at once, so the temporary handed to add_file
// carries ownership with it and no test closes a file by hand.
UniqueFd open_ro(const std::filesystem::path& p) { return UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

// Reads until the body reports 0 bytes, which marks its end. An error is recorded as a test
// failure and also ends the loop, so the text returned is then only the part read before it. The
// piece size is the most that one read may return.
std::string read_all(MultipartBody& body, std::size_t piece = 65536) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Quotes and backslashes gain a backslash, while CR and LF become %0D and %0A, so a file name
// cannot begin a header line of its own. A percent sign and UTF-8 letters pass unchanged.
TEST(Multipart, DispositionEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"say \"hi\".txt", "say \\\"hi\\\".txt"},
      {"back\\slash", "back\\\\slash"},
      {"line\r\nbreak", "line%0D%0Abreak"},
      {"evil\"\r\nX-Injected: 1", "evil\\\"%0D%0AX-Injected: 1"},
      {"Grüße.pdf", "Grüße.pdf"},
      {"50%.txt", "50%.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_disposition_value(c.in), c.out) << c.in;
}

TEST(Multipart, BoundaryIsRandomHex) {
  std::regex form("[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}");
  auto a = make_boundary(), b = make_boundary();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST(Multipart, ExactBytesAndLength) {
  TempDir dir;
  auto one = dir.file("one.txt", "hello");
  // The length 8 must be given because the text starts with a NUL, where a plain C string would
  // end. The bytes also imitate a delimiter of boundary B, so the body has to carry them by count.
  auto two = dir.file("two", std::string("\0\r\n--B\r\n", 8));
  MultipartBody body("B");
  body.add_file("one.txt", "text/plain", 5, open_ro(one));
  body.add_file("a \"q\"\n.bin", "application/octet-stream", 8, open_ro(two));
  std::string expected =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "hello\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\"%0A.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      std::string("\0\r\n--B\r\n", 8) + "\r\n--B--\r\n";
  EXPECT_EQ(body.content_type(), "multipart/form-data; boundary=B");
  EXPECT_EQ(body.length(), expected.size());
  EXPECT_EQ(read_all(body, 7), expected);  // small pieces cross every segment border
  // The length stays the full total after reading; it does not shrink to what remains.
  EXPECT_EQ(body.length(), expected.size());
  ASSERT_TRUE(body.rewind());
  EXPECT_EQ(read_all(body), expected);
  EXPECT_EQ(body.part_count(), 2u);
}

TEST(Multipart, FilesAreReadInPiecesOfAtMost4096) {
  TempDir dir;
  std::string big(100000, 'x');
  // The repeating alphabet exposes lost or misplaced pieces: 4096 % 26 is 14, so dropping one
  // piece shifts every later letter by 14.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  auto p = dir.file("big.bin", big);
  MultipartBody body(make_boundary());
  body.add_file("big.bin", "application/octet-stream", big.size(), open_ro(p));
  // The buffer of 1 MiB is larger than the whole body, so the limit on a file read must come from
  // the body and not from the caller.
  std::string all = read_all(body, 1 << 20);
  EXPECT_EQ(all.size(), body.length());
  EXPECT_NE(all.find(big), std::string::npos);
  EXPECT_EQ(body.largest_file_read(), kUploadReadPiece);
}

TEST(Multipart, AShortFileIsAnErrorAndALongOneIsCut) {
  TempDir dir;
  auto shorter = dir.file("short.txt", "abc");
  MultipartBody a("B");
  // Ten bytes are declared but the file holds three. The length was fixed from the declared size,
  // so ending early must be an error and not a quiet end of the body.
  a.add_file("short.txt", "text/plain", 10, open_ro(shorter));
  std::string buf(4096, '\0');
  ulo::Result<std::size_t> n = std::size_t(0);
  do n = a.read(buf.data(), buf.size());
  while (n && *n > 0);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "short.txt ended before its 10 bytes");

  auto longer = dir.file("long.txt", "abcdefgh");
  MultipartBody b("B");
  // Only the declared 3 of the 8 bytes are sent, and the closing delimiter follows "abc" directly.
  b.add_file("long.txt", "text/plain", 3, open_ro(longer));
  std::string all = read_all(b);
  EXPECT_EQ(all.size(), b.length());
  EXPECT_NE(all.find("\r\n\r\nabc\r\n--B--\r\n"), std::string::npos);
}

}  // namespace
