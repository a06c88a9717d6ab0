// The multipart body of the workspace upload, streamed from open files.
#include "upload/multipart.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/raw/files.hpp"
#include "runtime/encoding.hpp"

namespace ulo_lib {

// Closes the held descriptor before taking the other's. Without the self-check, a self-move would
// close the descriptor and keep its dead number. Leaving -1 in `o` ensures that only one holder
// closes it.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    ulo::platform::raw::close_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { ulo::platform::raw::close_fd(fd_); }

std::string escape_disposition_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string make_boundary() {
  // 32 bytes give 64 hexadecimal digits, cut into four groups of 16. Nothing searches the files
  // for the boundary, so its randomness alone keeps it from turning up in their content.
  auto bytes = ulo::enc::random_bytes(32);
  std::string hex = ulo::enc::hex(bytes);
  return fmt::format("{}-{}-{}-{}", hex.substr(0, 16), hex.substr(16, 16), hex.substr(32, 16), hex.substr(48, 16));
}

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartBody::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

void MultipartBody::add_text(std::string text) {
  // Consecutive fixed bytes form one segment.
  if (!segments_.empty() && !segments_.back().fd) {
    segments_.back().text += text;
    // `size` must follow `text`, because length() and read() go by `size` alone.
    segments_.back().size = segments_.back().text.size();
    return;
  }
  Segment s;
  // Taken before the move below empties `text`.
  s.size = text.size();
  s.text = std::move(text);
  segments_.push_back(std::move(s));
}

void MultipartBody::add_file(std::string_view filename, std::string_view content_type, std::uint64_t size,
                             UniqueFd fd) {
  // The line break that ends a file's content is written at the head of the next part, or with the
  // closing boundary, so a file segment holds just the file's bytes. Add every part before the
  // first read(), which puts the closing boundary in place.
  std::string head = parts_ == 0 ? "" : "\r\n";
  head +=
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                  boundary_, escape_disposition_value(filename), content_type);
  add_text(std::move(head));
  Segment s;
  s.fd = std::move(fd);
  s.size = size;
  s.name = std::string(filename);
  segments_.push_back(std::move(s));
  ++parts_;
}

// Gives the same number before and after the first read(): until the closing text is a segment,
// its size is added by hand. With parts and a boundary of 67 characters that is 2 + 67 + 6 = 75
// bytes.
std::uint64_t MultipartBody::length() const {
  std::uint64_t n = 0;
  for (const auto& s : segments_) n += s.size;
  if (closed_) return n;
  // The closing boundary, still to come: "\r\n" after the last part's content, then
  // "--{boundary}--\r\n".
  return n + (parts_ ? 2 : 0) + boundary_.size() + 6;
}

ulo::Result<std::size_t> MultipartBody::read(char* buf, std::size_t size) {
  // Happens once; `closed_` stays set through rewind(), so a second sending does not add another
  // closing boundary.
  if (!closed_) {
    add_text(fmt::format("{}--{}--\r\n", parts_ ? "\r\n" : "", boundary_));
    closed_ = true;
  }
  std::size_t put = 0;
  while (put < size && seg_ < segments_.size()) {
    Segment& s = segments_[seg_];
    std::uint64_t left = s.size - off_;
    // Also steps over a file declared with 0 bytes, which is therefore never read.
    if (left == 0) {
      ++seg_;
      off_ = 0;
      continue;
    }
    std::size_t want = size - put;
    if (left < want) want = std::size_t(left);
    if (!s.fd) {
      std::memcpy(buf + put, s.text.data() + off_, want);
      put += want;
      off_ += want;
      continue;
    }
    if (want > kUploadReadPiece) want = kUploadReadPiece;
    std::size_t got = 0;
    if (int err = ulo::platform::raw::read_some(s.fd.get(), buf + put, want, got)) {
      // A signal interrupted the read before any data came, so the same piece is tried again.
      if (err == EINTR) continue;
      return ulo::Error(fmt::format("reading {}: {}", s.name, std::strerror(err)));
    }
    // length() has already promised these bytes, so a shorter file cannot be passed off as a
    // complete body.
    if (got == 0) return ulo::Error(fmt::format("{} ended before its {} bytes", s.name, s.size));
    if (got > largest_read_) largest_read_ = got;
    put += got;
    off_ += std::uint64_t(got);
  }
  return put;
}

// After false the body must not be read on: some files may already be back at their start while
// the position still points to the old place.
bool MultipartBody::rewind() {
  for (auto& s : segments_)
    if (s.fd && ulo::platform::raw::rewind_fd(s.fd.get()) != 0) return false;
  seg_ = 0;
  off_ = 0;
  return true;
}

}  // namespace ulo_lib
