// The workspace upload: inspection, limits, the multipart request and the outcome text.
#include "upload/workspace.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/raw/files.hpp"
#include "runtime/http.hpp"
#include "runtime/log.hpp"

namespace ulo_lib {

namespace rt = ulo::rt;
namespace http = ulo::http;
namespace log = ulo::log;

// Runs some time after workspace_upload looked at the path, which may name something else by now,
// so whether it is a regular file is asked again with the opening itself.
ulo::Result<UniqueFd> open_upload_file(const std::filesystem::path& path) {
  int fd = -1;
  bool regular = false;
  if (int err = ulo::platform::raw::open_regular_for_reading(path, fd, regular)) return ulo::Error(std::strerror(err));
  if (!regular) return ulo::Error("not a regular file");
  return UniqueFd(fd);
}

// The parameters are taken by value because they live on in the coroutine frame; references could
// dangle once the caller goes on while this task is suspended.
rt::Task<PostOutcome> post_workspace_files(std::string server, std::string token, std::vector<FileToSend> files,
                                           UploadOptions options) {
  // Shared, because the read and rewind callbacks of the request each hold the body, and the open
  // files in it must last as long as either of them.
  auto body = std::make_shared<MultipartBody>(make_boundary());
  auto open = options.open_file ? options.open_file : open_upload_file;
  for (const auto& f : files) {
    std::string name = upload_file_name(f.path);
    // Opening can block, on a slow network mount for example, so it runs as a blocking job. The
    // job captures copies and does not lean on this frame.
    auto job = rt::spawn_blocking([open, path = f.path]() { return open(path); });
    auto opened = co_await job;
    // Two layers can fail: the job itself (`opened` is empty) or the opening inside it (`*opened`
    // holds the error). One failure gives up the whole upload before anything is sent.
    if (!opened || !*opened) {
      std::string why = opened ? opened->error().message() : std::string("the open job failed");
      log::warn(log::kUpload, "workspace upload: cannot open a file: {}", why);
      // `body` goes with this frame and closes every file opened so far.
      co_return PostOutcome(fmt::format("not read: {}", name));
    }
    // The size is the one read at inspection, not a fresh one. A file that has shrunk since makes
    // the body's read fail; one that has grown is cut at this size.
    body->add_file(name, mime_for_name(name), f.size, std::move(**opened));
  }

  http::Request req;
  req.method = "POST";
  req.url = server + "/workspace/files";
  req.headers.push_back({"Authorization", "Bearer " + token});
  req.headers.push_back({"Content-Type", body->content_type()});
  req.body_stream = http::BodyStream{
      .length = body->length(),
      .read = [body](char* buf, std::size_t n) { return body->read(buf, n); },
      .rewind = [body]() { return body->rewind(); },
  };
  // One deadline for the whole exchange, connecting included.
  req.timeout = options.timeout;
  req.connect_timeout = options.timeout;
  // A redirect may need the body a second time, which is what the rewind callback above is for.
  req.follow_redirects = true;
  req.extra_ca_pem = options.extra_ca_pem;
  // Bounds the answer held in memory to 16 MB.
  req.max_body = 16 * 1024 * 1024;

  auto call = http::send(std::move(req));
  auto sent = co_await std::move(call);
  std::optional<std::uint16_t> status;
  // Stays empty when only the head of the answer arrived. With status 201 the parsing below then
  // fails, and the user reads that the upload went through but the answer could not be read.
  std::string answer;
  if (sent) {
    status = sent->status;
    answer = std::move(sent->body);
  } else if (const auto* tf = sent.error().find<http::TransportFailure>(); tf && tf->status) {
    // The answer's head came, its body did not: the body counts as empty.
    status = tf->status;
  } else {
    log::warn(log::kUpload, "workspace upload: no answer: {}", sent.error());
    co_return PostOutcome(upload_error_message(std::nullopt));
  }
  // Only 201 counts as stored; even a 200 is reported as "upload failed (200)".
  if (*status != 201) {
    // Built only to get the status text for the log.
    http::Response r;
    r.status = *status;
    log::warn(log::kUpload, "workspace upload: server answered {}", r.status_text());
    co_return PostOutcome(upload_error_message(status));
  }
  auto parsed = parse_upload_answer(answer);
  if (!parsed) {
    log::warn(log::kUpload, "workspace upload: unreadable answer: {}", parsed.error().message());
    // The server has already reported the files as stored, so a failure message here would invite
    // the user to send them twice.
    co_return PostOutcome(std::string("uploaded, but the answer could not be read"));
  }
  co_return PostOutcome(std::move(parsed->files));
}

// Sorts the dropped paths, checks the limits before any file is opened, and turns each outcome
// into one line for the user. An empty string means there is nothing to tell.
rt::Task<std::string> workspace_upload(std::vector<std::filesystem::path> paths, std::string server, std::string token,
                                       UploadOptions options) {
  std::vector<FileToSend> files;
  std::uint64_t skipped = 0;
  for (const auto& p : paths) {
    ulo::platform::raw::FileKind st;
    if (int err = ulo::platform::raw::stat_path(p, st)) {
      log::warn(log::kUpload, "workspace upload: cannot stat a dropped path: {}", std::strerror(err));
      // Neither sent nor counted as skipped; the log alone records it.
      continue;
    }
    // Only regular files: opening a FIFO, a socket or a device would hang or read for ever.
    if (st.regular) files.push_back({p, st.size});
    else ++skipped;
  }
  // With nothing to send, folders and special files get their own sentence; no paths at all, or
  // only paths that could not be inspected, give the empty string.
  if (files.empty()) co_return skipped > 0 ? dropped_files_summary({}, skipped) : std::string();
  if (token.empty()) {
    log::warn(log::kUpload, "workspace upload: no session token");
    co_return std::string("sign in first");
  }
  if (auto refusal = check_upload_limits(upload_name_sizes(files))) co_return *refusal;

  // `files` is moved away here, so the limits had to be checked before.
  auto posting = post_workspace_files(std::move(server), std::move(token), std::move(files), std::move(options));
  auto outcome = co_await std::move(posting);
  // A string in the outcome is already a finished sentence for the user; the other alternative is
  // the list of stored files.
  if (auto* text = std::get_if<std::string>(&outcome)) co_return std::move(*text);
  co_return dropped_files_summary(std::get<std::vector<Uploaded>>(outcome), skipped);
}

}  // namespace ulo_lib
