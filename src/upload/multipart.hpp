#pragma once
// The workspace upload's multipart/form-data body (RFC 7578), written by us rather than by the
// HTTP library so that its bytes are fixed: for each file
//
//   --{boundary}\r\n
//   Content-Disposition: form-data; name="file"; filename="{escaped name}"\r\n
//   Content-Type: {type}\r\n
//   \r\n
//   {the file's bytes}\r\n
//
// then "--{boundary}--\r\n". The length is known before the first byte goes out (each file is
// declared with the size its metadata gave), and the files are read while the body is sent, at
// most 4096 bytes a read, never whole.
//
//   MultipartBody body(make_boundary());
//   body.add_file("a.pdf", "application/pdf", size, std::move(fd));
//   body.length();  body.content_type();  body.read(buf, n);  body.rewind();
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.hpp"

namespace ulo_lib {

// An open file descriptor, closed when the holder goes.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

inline constexpr std::size_t kUploadReadPiece = 4096;

// A quoted Content-Disposition parameter value: a backslash and a double quote get a backslash in
// front; CR and LF become "%0D" and "%0A" (a backslash would not stop a line break in the
// header); every other byte is kept.
std::string escape_disposition_value(std::string_view s);

// A new random boundary: four groups of 16 hexadecimal digits joined by "-".
std::string make_boundary();

class MultipartBody {
public:
  explicit MultipartBody(std::string boundary);

  // Appends one "file" part whose content is read from `fd` (from its start), exactly `size` bytes.
  void add_file(std::string_view filename, std::string_view content_type, std::uint64_t size, UniqueFd fd);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary={boundary}".
  std::string content_type() const;
  // The whole body's length in bytes, the closing boundary included.
  std::uint64_t length() const;
  std::size_t part_count() const { return parts_; }

  // Puts up to `size` bytes of the body at `buf`; 0 at the end. A file that cannot be read, or
  // ends before its declared size, is an error; a file that grew is cut at its declared size.
  ulo::Result<std::size_t> read(char* buf, std::size_t size);
  // Back to the first byte (a redirect that sends the body again). False when a file cannot seek.
  bool rewind();

  // The largest single read of a file so far (at most kUploadReadPiece).
  std::size_t largest_file_read() const { return largest_read_; }

private:
  struct Segment {
    std::string text;        // fixed bytes, unless `fd` is set
    UniqueFd fd;             // file content
    std::uint64_t size = 0;  // bytes of this segment
    std::string name;        // the file's name, for errors
  };
  void add_text(std::string text);

  std::string boundary_;
  std::vector<Segment> segments_;
  std::size_t parts_ = 0;
  bool closed_ = false;  // the closing boundary is in place
  std::size_t seg_ = 0;  // reading position: segment and offset within it
  std::uint64_t off_ = 0;
  std::size_t largest_read_ = 0;
};

}  // namespace ulo_lib
