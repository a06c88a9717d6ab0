// HTTP client on libcurl: one easy handle per call, nothing shared between calls.
#include "runtime/http.hpp"
#include "runtime/http_rules.hpp"

#include "runtime/folders.hpp"
#include "runtime/encoding.hpp"
#include "platform/raw/sockets.hpp"
#include "platform/tls_roots.hpp"

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

namespace ulo::http {
namespace {

// Performs one HTTP request per call on its own libcurl easy handle. `send_blocking` refuses bad
// addresses, fills a `Transfer` with options, CA, body, method and headers, runs it, then turns
// the outcome into a `TransferEnd` for `transfer_result`; `send` does the same on the blocking
// pool. While curl runs, its callbacks write into the `Sink` and `StreamState` inside that
// `Transfer`, and stop curl by returning a short count or an abort code after noting why. Curl
// keeps raw pointers into both the `Transfer` and the `Request`, so both must stay in place until
// the transfer ends. The once-only library set-up comes before any handle is made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ulo::platform::init_tls();  // before libcurl sets OpenSSL up with its clean-up at exit
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
// `unique_ptr` skips its deleter when it holds null, so a failed `fopen` never reaches `fclose`.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// What the callbacks fill in while the call runs.
struct Sink {
  Response resp;
  std::size_t max_body = 0;
  bool too_large = false;
  bool following = false;      // redirects are followed
  long head_code = 0;          // the status of the latest status line
  bool head_done = false;      // that answer's head ended (not a 1xx)
  bool head_location = false;  // that answer named a Location
  // Points at the request's own hook, which may be an empty function; that is why `on_body` tests
  // both the pointer and the function.
  const std::function<void(std::uint16_t, const std::vector<Header>&, std::string_view)>* on_body = nullptr;
  // Content-Length read by us, not by curl (Request::lenient_content_length).
  bool lenient = false;
  bool framed = false;            // the final answer's head gave a length that frames the body
  std::uint64_t frame_length = 0;
  bool complete = false;          // that many bytes are in: the call stopped curl itself
  std::optional<std::string> hook_error;  // the caller's body hook threw this
};

// Curl's write callback. Any return other than the count it was given makes curl end the call with
// CURLE_WRITE_ERROR, so the reason is noted in the sink first: `too_large`, `hook_error` or
// `complete`.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (s->lenient && s->framed) {
    // Cannot wrap below zero: each piece is cut to what is left, so the body never grows past
    // `frame_length`. With a length of 10 and 8 bytes in, a piece of 5 is cut to 2.
    std::uint64_t left = s->frame_length - s->resp.body.size();
    if (len > left) len = std::size_t(left);  // past the framed length: not this answer's bytes
  }
  // Checked before appending, so the stored body stays within the limit: with `max_body` 10 and 8
  // bytes held, a piece of 3 is dropped whole.
  if (s->resp.body.size() + len > s->max_body) {
    s->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  s->resp.body.append(data, len);
  if (s->on_body && *s->on_body && len > 0) {
    // An exception must not unwind through libcurl's C frames, so it is kept as text and the call
    // is stopped instead.
    try {
      (*s->on_body)(std::uint16_t(s->head_code), s->resp.headers, std::string_view(data, len));
    } catch (const std::exception& e) {
      s->hook_error = e.what();
      return 0;
    } catch (...) {
      s->hook_error = "unknown exception";
      return 0;
    }
  }
  if (s->lenient && s->framed && s->resp.body.size() == s->frame_length) {
    // The whole framed body is in; stop here rather than wait for a peer that keeps the
    // connection open.
    s->complete = true;
    return 0;
  }
  return size * n;
}

// Shared by `on_header` and `transfer_end`, so both judge by the same rule whether the answer seen
// so far is the final one or a redirect still to be followed.
std::optional<std::uint16_t> final_status_seen(const Sink& s) {
  return final_status(s.head_code, s.head_done, s.head_location, s.following);
}

// Curl's header callback, called once for each head line, the status line and the closing blank
// line included. It rebuilds the head state for each answer, so `resp.headers` ends up holding
// only those of the last one.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue" or a followed redirect): only the last answer counts.
    s->resp.headers.clear();
    s->head_done = false;
    s->head_location = false;
    // A length framed by an earlier answer must not cut the body of the next one.
    s->framed = false;
    auto status = parse_status_line(line);
    s->head_code = status.code;
    s->resp.reason = std::move(status.reason);
    return len;
  }
  // The blank line ends the head. Only now are all headers known, so the framing is worked out
  // here and not as each Content-Length line arrives.
  if (trim_line(line).empty()) {
    // An interim answer such as 100 ends with a blank line too, but the real answer is still to
    // come, so it does not count as a finished head.
    if (s->head_code >= 200 && s->head_code < 1000) s->head_done = true;
    if (s->lenient && s->head_done && final_status_seen(*s)) {
      auto framing = head_framing_length(s->resp.headers);
      s->framed = framing.has_value();
      s->frame_length = framing.value_or(0);
      if (s->framed && s->frame_length == 0) {
        s->complete = true;  // no body follows; the peer may keep the connection open
        // Even a blank line has a length above 0, so this makes curl report a write error;
        // `transfer_end` reads it as success because `complete` is set.
        return 0;
      }
    }
    return len;
  }
  // A line that does not parse as a header is skipped and does not fail the call.
  if (auto header = parse_header_line(line)) {
    // `final_status` needs to know whether a Location was named, as a redirect status without one
    // gives curl nowhere to go.
    if (iequals(header->name, "Location")) s->head_location = true;
    s->resp.headers.push_back(std::move(*header));
  }
  return len;
}

// A body stream under way: the reader's first error is kept for the failure text.
struct StreamState {
  const BodyStream* stream = nullptr;
  std::uint64_t sent = 0;
  std::optional<std::string> error;
};

// Curl's read callback for a streamed body. It never asks the reader for more than the declared
// length still allows: with a length of 10, 8 sent and room for 16384, it asks for 2. Returning 0
// tells curl that the body is complete.
std::size_t on_read_stream(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  std::size_t want = size * n;
  std::uint64_t left = st->stream->length - st->sent;
  if (left < want) want = std::size_t(left);
  if (want == 0) return 0;
  // Only a starting value, replaced by the reader's result or by the text of its exception.
  Result<std::size_t> got = Error("no reader");
  try {
    got = st->stream->read(buf, want);
  } catch (const std::exception& e) {
    got = Error(e.what());
  }
  if (!got) {
    st->error = got.error().chain();
    return CURL_READFUNC_ABORT;
  }
  // `want` is above 0 here, so a count of 0 means the reader ran dry while bytes are still owed. A
  // count above `want` breaks the reader's contract. In both cases the promised Content-Length
  // can't be kept, so the request is aborted.
  if (*got == 0 || *got > want) {
    st->error = fmt::format("the body ended after {} of its {} bytes", st->sent, st->stream->length);
    return CURL_READFUNC_ABORT;
  }
  st->sent += *got;
  return *got;
}

// Curl calls this when the body has to go out again, for example after a redirect that keeps the
// method. Only a return to the first byte is supported; other positions, or a stream without
// `rewind`, are reported as not seekable.
int on_seek_stream(void* user, curl_off_t offset, int origin) {
  auto* st = static_cast<StreamState*>(user);
  if (origin != SEEK_SET || offset != 0 || !st->stream->rewind) return CURL_SEEKFUNC_CANTSEEK;
  if (!st->stream->rewind()) return CURL_SEEKFUNC_FAIL;
  // Without this reset `on_read_stream` would count the first pass as sent and give curl a body
  // that is too short or empty.
  st->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// `fread` gives 0 both at the end of the file and on an error, so `ferror` tells them apart;
// otherwise a read error would look like the normal end of the body.
std::size_t on_read_file(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* f = static_cast<std::FILE*>(user);
  std::size_t got = std::fread(buf, 1, size * n, f);
  if (got == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
  return got;
}

// Groups curl's codes into the failure kinds callers see. Curl uses one time-out code for the
// whole call and for connecting, so both become `Timeout`. Everything not listed is `Other`,
// including CURLE_OK and the write error that the sink's own stops cause; `transfer_end` tells
// those apart through the sink's flags.
TransportFailure::Kind kind_of(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return TransportFailure::Tls;
    case CURLE_FILESIZE_EXCEEDED:
      return TransportFailure::TooLarge;
    default:
      return TransportFailure::Other;
  }
}

// Drops the errno: its caller only needs to know whether there is a bundle to add.
std::optional<std::string> read_whole(const std::string& path) {
  auto read = ulo::folders::read_whole_file(path);
  if (!std::holds_alternative<std::string>(read)) return std::nullopt;
  return std::move(std::get<std::string>(read));
}

// libcurl opens its sockets without SOCK_CLOEXEC: a child process started meanwhile (a web
// view's) would inherit the connection. (Its own socket pairs get the flag from the program's
// socketpair, which comes with this opener.)
curl_socket_t open_socket_cloexec(void*, curlsocktype, struct curl_sockaddr* a) {
  return ulo::platform::raw::open_socket_cloexec(a->family, a->socktype, a->protocol);
}

// Zero and negative waits become 1 ms, so a request with no time left fails with a time-out
// instead of running without a limit.
long clamp_ms(std::chrono::milliseconds d) {
  // curl reads 0 as "no limit"; every wait here has one.
  return d.count() < 1 ? 1L : long(d.count());
}

}  // namespace

// Strict on purpose: an empty value, a sign, a space or a list such as "5, 5" gives none. The
// largest 64-bit number, 18446744073709551615, has 20 digits, so longer values are refused at
// once, even when they only have leading zeros.
std::optional<std::uint64_t> framing_length(std::string_view value) {
  if (value.empty() || value.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `n * 10 + d` cannot wrap. After the 19 digits
    // 1844674407370955161, a last digit of 5 still passes, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The views point at string literals, so they stay valid for the whole run. An unlisted number
// gives an empty view, which `status_text` replaces with its own wording.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string Response::status_text() const {
  auto phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Searches in the order of arrival and gives a copy, so the result does not depend on the response
// staying alive.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

namespace {

// The easy handle and what it points into while the transfer runs.
struct Transfer {
  // Declared first, so destroyed last: the MIME tree, header list and file are released before the
  // handle. The struct must not be moved once options are set, since curl holds the addresses of
  // `errbuf`, `sink` and `stream_state`.
  std::unique_ptr<CURL, EasyDeleter> easy;
  // Starts zeroed so that `transfer_end` can tell from the first byte whether curl wrote a
  // message.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  std::string ca_blob;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // Curl does not copy CURLOPT_POSTFIELDS, so the bytes live here until the transfer is over.
  std::optional<std::string> body_bytes;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::unique_ptr<std::FILE, FileCloser> body_file;
  StreamState stream_state;
};

// Sets what does not depend on the body or the method. The sink gets its limits here too, as the
// callbacks see only the sink and never the request.
void set_transfer_options(Transfer& t, const Request& req) {
  CURL* h = t.easy.get();
  t.sink.max_body = req.max_body;
  t.sink.on_body = &req.on_body;
  t.sink.lenient = req.lenient_content_length;
  t.sink.following = req.follow_redirects;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for its time-outs, which would affect the whole process when
  // calls run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, allowed_protocols(req).data());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(req.timeout));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(req.connect_timeout));
  // This is the lowest version accepted; newer ones can still be negotiated.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.sink);
  // Lets curl refuse an answer by its declared length before reading the body. Answers that
  // declare none, or whose length curl is told to ignore, are caught by the count in `on_body`.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(req.max_body));
  // From here on curl reads until the connection closes; `on_header` and `on_body` find the end of
  // a framed body themselves.
  if (req.lenient_content_length) curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  if (req.follow_redirects) {
    // curl sends a custom Authorization header only to the first scheme, host and port
    // (CURLOPT_UNRESTRICTED_AUTH stays off), so a redirect never carries a token elsewhere.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect in a row fails the call, and `kind_of` files that under `Other`.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(req).data());
  }
  if (!req.use_proxy) {
    // The asterisk matches every host, so proxies named in the environment are bypassed. This
    // branch comes first: with `use_proxy` false, a proxy set on the request is ignored too.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else if (req.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, req.proxy->c_str());
  }
}

// An extra CA joins the system roots: the blob replaces curl's default bundle, so the blob
// carries that bundle too (the system's, as the link trusts it, when curl was built without one).
void set_extra_ca(Transfer& t, const std::string& extra_ca_pem) {
  CURL* h = t.easy.get();
  // Curl owns this string, so it is not freed here. It stays null when curl has no default bundle
  // path, and the platform's bundle is used instead.
  char* default_ca = nullptr;
  curl_easy_getinfo(h, CURLINFO_CAINFO, &default_ca);
  std::string path = default_ca ? default_ca : ulo::platform::system_ca_bundle();
  // If the bundle can't be read, the call goes on with the extra CA as its only root.
  if (auto sys = read_whole(path)) t.ca_blob = std::move(*sys);
  // The bundle may lack a final line break, and a PEM BEGIN marker has to start on a line of its
  // own.
  t.ca_blob += "\n";
  t.ca_blob += extra_ca_pem;
  curl_blob blob{t.ca_blob.data(), t.ca_blob.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
}

// Builds one MIME part for each entry, in order, and gives an error or none. The tree belongs to
// the `Transfer` from the start, so an early return leaves nothing to free by hand.
std::optional<Error> set_multipart(Transfer& t, const Request& req) {
  const std::string& url = req.url;
  t.mime.reset(curl_mime_init(t.easy.get()));
  for (const auto& p : *req.multipart) {
    curl_mimepart* part = curl_mime_addpart(t.mime.get());
    curl_mime_name(part, disposition_escape(p.name).c_str());
    // Bytes held in memory also count as a file part when they have a file name; this decides the
    // default content type below.
    bool file_part = p.filename.has_value() || p.file.has_value();
    if (p.file) {
      std::error_code ec;
      auto status = std::filesystem::status(*p.file, ec);
      // Comes before the open because opening a named pipe for reading would block until a writer
      // appears, outside the reach of the call's time-out.
      if (ec || !std::filesystem::is_regular_file(status))
        return transport_error(url, TransportFailure::Other,
                               fmt::format("reading {}: {}", p.file->string(), ec ? ec.message() : "not a regular file"));
      // Opened only to learn early that the file is readable, and closed again at the end of this
      // branch; curl opens it by its path for the transfer.
      std::unique_ptr<std::FILE, FileCloser> probe(std::fopen(p.file->c_str(), "rbe"));
      if (!probe)
        return transport_error(url, TransportFailure::Other, fmt::format("reading {}: cannot open", p.file->string()));
      // Streamed from disk while the request goes out; the length is read now.
      if (curl_mime_filedata(part, p.file->c_str()) != CURLE_OK)
        return transport_error(url, TransportFailure::Other, fmt::format("reading {}: cannot open", p.file->string()));
      // Without an explicit name the last path component is sent, so "/tmp/a/b.png" goes out as
      // "b.png" and the local folders are not revealed.
      std::string name = p.filename ? *p.filename : p.file->filename().string();
      curl_mime_filename(part, disposition_escape(name).c_str());
    } else {
      // Takes an explicit size, so the bytes may contain zeros; curl makes its own copy.
      curl_mime_data(part, p.data.data(), p.data.size());
      if (p.filename) curl_mime_filename(part, disposition_escape(*p.filename).c_str());
    }
    if (!p.content_type.empty()) {
      // The type is written into the part's own head, where a line break would begin another
      // header line.
      if (holds_line_break(p.content_type))
        return transport_error(url, TransportFailure::Other, "invalid part content type");
      curl_mime_type(part, p.content_type.c_str());
    } else if (file_part) {
      curl_mime_type(part, "application/octet-stream");
    }
  }
  curl_easy_setopt(t.easy.get(), CURLOPT_MIMEPOST, t.mime.get());
  return std::nullopt;
}

// Attaches the single body kind that `body_kind` picks. Each kind with a body also switches the
// handle to POST, which `set_method` relies on or overrides, so this has to run first.
std::optional<Error> set_body(Transfer& t, const Request& req) {
  CURL* h = t.easy.get();
  const std::string& url = req.url;
  switch (body_kind(req)) {
    case BodyKind::None:
      return std::nullopt;
    case BodyKind::Raw:
    case BodyKind::Json:
    case BodyKind::Form:
      t.body_bytes = body_bytes(req);
      // The size is given explicitly because curl would otherwise measure the body with `strlen`
      // and stop at the first zero byte.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.body_bytes->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body_bytes->data());
      return std::nullopt;
    case BodyKind::Multipart:
      return set_multipart(t, req);
    case BodyKind::File: {
      std::error_code ec;
      // The size is taken up front so that the body goes out with a Content-Length; without one
      // curl would send it chunked over HTTP/1.1.
      auto size = std::filesystem::file_size(*req.body_file, ec);
      if (ec)
        return transport_error(url, TransportFailure::Other,
                               fmt::format("reading {}: {}", req.body_file->string(), ec.message()));
      t.body_file.reset(std::fopen(req.body_file->c_str(), "rbe"));
      if (!t.body_file)
        return transport_error(url, TransportFailure::Other,
                               fmt::format("reading {}: cannot open", req.body_file->string()));
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read_file);
      curl_easy_setopt(h, CURLOPT_READDATA, t.body_file.get());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
      return std::nullopt;
    }
    case BodyKind::Stream:
      // Fails here, before any connection is made, rather than in the middle of the request.
      if (!req.body_stream->read) return transport_error(url, TransportFailure::Other, "a body stream without a reader");
      // Points into the request, so the stream's functions are the caller's own and must outlive
      // the transfer.
      t.stream_state.stream = &*req.body_stream;
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read_stream);
      curl_easy_setopt(h, CURLOPT_READDATA, &t.stream_state);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek_stream);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &t.stream_state);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body_stream->length));
      return std::nullopt;
  }
  return std::nullopt;
}

// Runs after `set_body`. A custom method changes only the verb and keeps the body that was set: a
// PUT with JSON is prepared like a POST and then sent as PUT.
void set_method(Transfer& t, const Request& req, MethodPlan plan) {
  CURL* h = t.easy.get();
  switch (plan) {
    case MethodPlan::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case MethodPlan::Head:
      // Besides sending HEAD, this tells curl not to wait for a body, which a custom verb alone
      // would not do.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    // Nothing to set: the body options have already made this a POST.
    case MethodPlan::Post:
      break;
    case MethodPlan::EmptyPost:
      // An explicit size of 0 sends an empty body; a bare POST would make curl ask a read function
      // for one.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      break;
    case MethodPlan::Custom:
    // `send_blocking` returns on `Invalid` before it gets here; the case is listed so that the
    // switch covers the whole plan.
    case MethodPlan::Invalid:
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      break;
  }
}

// Gathers curl's code and the notes left by the callbacks into one value for `transfer_result`. A
// write error alone doesn't say what happened, as the size limit, the hook and a complete framed
// body all end that way.
TransferEnd transfer_end(const Transfer& t, CURLcode rc) {
  const Sink& sink = t.sink;
  TransferEnd end;
  // The call stopped curl itself once the framed body was in.
  end.ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && sink.complete);
  end.kind = kind_of(rc);
  // The buffer holds the specific message, with host and port for instance; the general text for
  // the code is used when curl left the buffer empty.
  end.detail = t.errbuf[0] ? std::string(trim_line(t.errbuf)) : std::string(curl_easy_strerror(rc));
  // The limit can be hit in two places: `on_body` counting bytes, or curl reading the declared
  // length.
  end.too_large = sink.too_large || rc == CURLE_FILESIZE_EXCEEDED;
  end.reader_error = t.stream_state.error;
  end.hook_error = sink.hook_error;
  // Curl was told to ignore the length, so it takes an early close for a normal end. Passing the
  // framed length on allows the body to be compared with it.
  if (sink.lenient && sink.framed) end.frame_length = sink.frame_length;
  end.status_seen = final_status_seen(sink);
  if (end.ok) {
    long code = 0;
    // Asked for only on success; a failed call carries `status_seen`, taken from the head that had
    // arrived.
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    end.status = std::uint16_t(code);
  }
  return end;
}

}  // namespace

// Everything up to `curl_easy_perform` only prepares, so a bad address, header, body or method
// fails without any network traffic. Early returns clean up through the `Transfer`.
Result<Response> send_blocking(const Request& req) {
  global_init();
  if (auto refused = address_refusal(req)) return *refused;
  Transfer t;
  t.easy.reset(curl_easy_init());
  if (!t.easy) return transport_error(req.url, TransportFailure::Other, "could not make an HTTP client");
  set_transfer_options(t, req);
  if (req.extra_ca_pem) set_extra_ca(t, *req.extra_ca_pem);
  auto lines = header_lines(req);
  if (!lines) return lines.error();
  if (auto failed = set_body(t, req)) return *failed;
  const auto method = method_plan(req);
  if (method == MethodPlan::Invalid) return transport_error(req.url, TransportFailure::Other, "invalid method");
  set_method(t, req, method);
  // `curl_slist_append` copies the line and returns the head of the list. Ownership is released
  // first, as `reset` would otherwise free the very list that was just extended.
  for (const auto& line : *lines) t.headers.reset(curl_slist_append(t.headers.release(), line.c_str()));
  // Curl keeps the pointer and does not copy the list, so the `Transfer` holds it until the call
  // is over.
  curl_easy_setopt(t.easy.get(), CURLOPT_HTTPHEADER, t.headers.get());

  CURLcode rc = curl_easy_perform(t.easy.get());
  // Has to come before the response is moved out on the next line, since it still reads the sink.
  auto end = transfer_end(t, rc);
  return transfer_result(req, end, std::move(t.sink.resp));
}

// The request is taken by value and moved into the job, so everything curl points at lives as long
// as the blocking call.
rt::Task<Result<Response>> send(Request req) {
  // Copied before `req` is moved away, because the failure message below still names the address.
  std::string url = req.url;
  auto job = rt::spawn_blocking([req = std::move(req)]() { return send_blocking(req); });
  auto out = co_await job;
  // Means that the job itself failed. A request that failed in the ordinary way arrives as an
  // error inside `*out` and is passed on as it is.
  if (!out) co_return transport_error(url, TransportFailure::Other, "the request job failed");
  co_return std::move(*out);
}

}  // namespace ulo::http
