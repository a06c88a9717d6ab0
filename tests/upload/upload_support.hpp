#pragma once
// Fixtures of the upload tests: a temporary folder of files, links and special objects, the
// multipart body the server should receive for a list of (name, type, bytes), and the server's
// answer that stores files.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace upload_test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/ulo-upload-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  fs::path file(const std::string& name, const std::string& bytes) const {
    auto p = path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path folder(const std::string& name) const {
    fs::create_directory(path / name);
    return path / name;
  }
  fs::path fifo(const std::string& name) const {
    auto p = path / name;
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p;
  }
  fs::path link(const std::string& name, const fs::path& target) const {
    fs::create_symlink(target, path / name);
    return path / name;
  }
  // A listening Unix socket (closed again; the socket file stays).
  fs::path socket(const std::string& name) const {
    auto p = path / name;
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
    return p;
  }
};

struct SentPart {
  std::string filename;  // as it stands in the header, escaped
  std::string type;
  std::string bytes;
};

inline std::string expected_body(const std::string& boundary, const std::vector<SentPart>& parts) {
  std::string out;
  for (const auto& p : parts)
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + p.filename +
           "\"\r\nContent-Type: " + p.type + "\r\n\r\n" + p.bytes + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

// The boundary of a "multipart/form-data; boundary=X" content type (empty when it is not one).
inline std::string boundary_of(const std::string& content_type) {
  const std::string prefix = "multipart/form-data; boundary=";
  if (content_type.rfind(prefix, 0) != 0) return {};
  return content_type.substr(prefix.size());
}

// The body of the server's 201 answer that stored files of these names (names as they stand in
// JSON, escaped).
inline std::string stored(const std::vector<std::string>& names) {
  std::string files;
  for (std::size_t i = 0; i < names.size(); ++i)
    files += (i ? "," : "") + std::string(R"({"id":"i)") + std::to_string(i) + R"(","name":")" + names[i] +
             R"(","path":"/w","bytes":1})";
  return R"({"files":[)" + files + "]}";
}

// How many descriptors this process holds open.
inline std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace upload_test
