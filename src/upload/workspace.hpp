#pragma once
// The one workspace upload: files dropped on the ulo and files selected in the file manager both
// run `workspace_upload`, with the same steps, limits, log lines and texts.
//
//   std::string text = co_await workspace_upload(paths, server_base_url(), token);
//   if (!text.empty()) show(text);    // "2 files in workspace: a.pdf, b.png (1 skipped)"
//
// Steps: the metadata of every path (links followed; only regular files are sent, folders,
// FIFOs, sockets and devices count as skipped, unreadable paths are only logged); nothing to send
// ends early; no token is "sign in first"; the limits; every file opened (each as a job on the
// blocking pool) before anything goes out; one multipart POST "{server}/workspace/files" with
// "Authorization: Bearer {token}", a computed Content-Length and one 300 s deadline from connect
// to the answer's end; only 201 with a readable answer is success. Every warning goes to the log
// target "ulo_lib::upload".
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/async.hpp"
#include "runtime/error.hpp"
#include "upload/answer.hpp"
#include "upload/multipart.hpp"
#include "upload/rules.hpp"

namespace ulo_lib {

inline constexpr std::chrono::milliseconds kUploadTimeout{300000};

// What the tests change; the defaults are the real ones.
struct UploadOptions {
  std::chrono::milliseconds timeout = kUploadTimeout;  // connect to the end of the answer
  std::optional<std::string> extra_ca_pem;             // also trust this CA
  // Opens one file for reading; open_upload_file when empty.
  std::function<ulo::Result<UniqueFd>(const std::filesystem::path&)> open_file;
};

// Opens a file for reading without ever blocking on it (a FIFO swapped in after its metadata was
// read would hang a plain open): non-blocking, then refused unless it is still a regular file.
ulo::Result<UniqueFd> open_upload_file(const std::filesystem::path& path);

// What the request gives: the stored files of a 201 answer, or a finished failure text.
using PostOutcome = std::variant<std::vector<Uploaded>, std::string>;

// Opens every file, then sends them as one request (see above). `files` holds 1 to 20 regular
// files within the limits; `token` is not empty.
ulo::rt::Task<PostOutcome> post_workspace_files(std::string server, std::string token, std::vector<FileToSend> files,
                                                UploadOptions options = {});

// The whole upload of some paths: exactly one outcome text (empty: nothing to show). Never fails.
ulo::rt::Task<std::string> workspace_upload(std::vector<std::filesystem::path> paths, std::string server,
                                            std::string token, UploadOptions options = {});

}  // namespace ulo_lib
