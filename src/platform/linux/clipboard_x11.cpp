// The clipboard on X11: the CLIPBOARD selection, on a display connection of this instance's own
// with one thread that does every X call of it. The thread serves the text that this instance
// put on the clipboard (TARGETS, UTF8_STRING, text/plain;charset=utf-8, TEXT, STRING) for as
// long as it owns the selection, and reads other owners' text (also in INCR pieces).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clipboard.hpp"
#include "platform/linux/x_errors.hpp"
#include "runtime/encoding.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace ulo::platform {

namespace {

using Clock = std::chrono::steady_clock;
// How long a read waits for the owner's answer (and for each INCR piece).
constexpr std::chrono::milliseconds kReadWait{1000};

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) ulo::enc::append_utf8(out, c);
  return out;
}

// ISO 8859-1 for the STRING target; characters outside it become '?'.
std::string utf8_to_latin1(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto seq = ulo::enc::utf8_at(s, i);
    if (seq.len == 2 && seq.whole) out += seq.cp < 0x100 ? static_cast<char>(seq.cp) : '?';
    else out += seq.len == 1 ? static_cast<char>(seq.cp) : '?';
    i += seq.len;
  }
  return out;
}

class X11Clipboard final : public Clipboard {
public:
  ~X11Clipboard() override {
    {
      std::lock_guard l(m_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (d_) {
      x11::untrack_errors(d_);
      XCloseDisplay(d_);
    }
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  ulo::Result<void> start() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return ulo::Error("no X display for the clipboard");
    x11::track_errors(d_);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return ulo::Error("no wake-up for the clipboard's thread");
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    timestamp_ = XInternAtom(d_, "TIMESTAMP", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    text_ = XInternAtom(d_, "TEXT", False);
    plain_utf8_ = XInternAtom(d_, "text/plain;charset=utf-8", False);
    incr_ = XInternAtom(d_, "INCR", False);
    prop_ = XInternAtom(d_, "ULO_CLIPBOARD", False);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                         CWEventMask, &attrs);
    long max = XExtendedMaxRequestSize(d_);
    if (max == 0) max = XMaxRequestSize(d_);
    max_bytes_ = static_cast<std::size_t>(max) * 4 - 1024;
    XFlush(d_);
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  ulo::Result<std::optional<std::string>> read_text() override {
    auto r = call<ulo::Result<std::optional<std::string>>>([this](auto done) { begin_read(std::move(done)); });
    return r;
  }

  ulo::Result<void> set_text(std::string text) override {
    return call<ulo::Result<void>>([this, text = std::move(text)](auto done) mutable {
      XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
      if (XGetSelectionOwner(d_, clipboard_) != win_) {
        done(ulo::Error("another program keeps the clipboard"));
        return;
      }
      owned_ = std::move(text);
      done(ulo::ok());
    });
  }

  ulo::Result<void> clear() override {
    return call<ulo::Result<void>>([this](auto done) {
      XSetSelectionOwner(d_, clipboard_, None, CurrentTime);
      owned_.reset();
      (void)x11::take_error(d_);
      done(ulo::ok());
    });
  }

private:
  // Runs `op` on the thread; it calls its `done` with the result, at once or later (a read
  // finishes when the owner answers). Waits for the result.
  template <class R, class Op>
  R call(Op op) {
    auto p = std::make_shared<std::promise<R>>();
    auto f = p->get_future();
    {
      std::lock_guard l(m_);
      if (stopping_) return R(ulo::Error("the clipboard is closed"));
      jobs_.push_back([op = std::move(op), p]() mutable { op([p](R r) { p->set_value(std::move(r)); }); });
    }
    wake();
    return f.get();
  }

  void wake() {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  }

  using ReadDone = std::function<void(ulo::Result<std::optional<std::string>>)>;
  struct Read {
    ReadDone done;
    Atom target;
    bool incr = false;
    std::string data;
    Clock::time_point deadline;
  };

  void begin_read(ReadDone done) {
    if (owned_) {
      done(std::optional<std::string>(*owned_));
      return;
    }
    if (XGetSelectionOwner(d_, clipboard_) == None) {
      done(std::optional<std::string>());
      return;
    }
    reads_.push_back(Read{std::move(done), utf8_, false, {}, Clock::now() + kReadWait});
    if (reads_.size() == 1) ask(reads_.front());
  }

  void ask(Read& r) {
    XDeleteProperty(d_, win_, prop_);
    XConvertSelection(d_, clipboard_, r.target, prop_, win_, CurrentTime);
    r.deadline = Clock::now() + kReadWait;
    XFlush(d_);
  }

  void finish_read(ulo::Result<std::optional<std::string>> result) {
    Read r = std::move(reads_.front());
    reads_.pop_front();
    r.done(std::move(result));
    if (!reads_.empty()) {
      if (owned_ || XGetSelectionOwner(d_, clipboard_) == None) {
        // Answered here, without a round trip to another owner.
        auto next = std::move(reads_.front());
        reads_.pop_front();
        begin_read(std::move(next.done));
      } else {
        ask(reads_.front());
      }
    }
  }

  std::string text_of(Atom type, std::string bytes) const {
    if (type == XA_STRING) return latin1_to_utf8(bytes);
    return ulo::enc::valid_utf8(bytes);
  }

  struct Property {
    Atom type = None;
    std::string bytes;
  };
  // Reads our window's transfer property and deletes it (for an INCR transfer the deletion asks
  // the owner for its next piece); none when it could not be read.
  std::optional<Property> take_property() {
    Property p;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, win_, prop_, 0, 0x7FFFFFFF, True, AnyPropertyType, &p.type, &format, &n, &after,
                           &data) != Success)
      return std::nullopt;
    if (data) {
      p.bytes.assign(reinterpret_cast<const char*>(data), n * (format / 8));
      XFree(data);
    }
    return p;
  }

  void on_selection_notify(const XSelectionEvent& e) {
    if (reads_.empty() || e.requestor != win_ || e.selection != clipboard_) return;
    Read& r = reads_.front();
    if (e.property == None) {
      // Refused: try the older Latin-1 form once, then there is no text.
      if (r.target == utf8_) {
        r.target = XA_STRING;
        ask(r);
        return;
      }
      finish_read(std::optional<std::string>());
      return;
    }
    auto got = take_property();
    if (!got) {
      finish_read(ulo::Error("the clipboard's text could not be read"));
      return;
    }
    if (got->type == incr_) {
      // Pieces follow as property changes; each deletion (done above) asks for the next one.
      r.incr = true;
      r.deadline = Clock::now() + kReadWait;
      XFlush(d_);
      return;
    }
    finish_read(std::optional<std::string>(text_of(got->type, std::move(got->bytes))));
  }

  void on_property_notify(const XPropertyEvent& e) {
    if (reads_.empty() || !reads_.front().incr || e.window != win_ || e.atom != prop_ || e.state != PropertyNewValue)
      return;
    Read& r = reads_.front();
    auto got = take_property();
    if (!got) {
      finish_read(ulo::Error("the clipboard's text could not be read"));
      return;
    }
    r.data += got->bytes;
    XFlush(d_);
    r.deadline = Clock::now() + kReadWait;
    if (got->bytes.empty()) {  // the empty piece ends the transfer
      std::string all = std::move(r.data);
      finish_read(std::optional<std::string>(text_of(got->type, std::move(all))));
    }
  }

  void on_selection_request(const XSelectionRequestEvent& e) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = e.display;
    reply.requestor = e.requestor;
    reply.selection = e.selection;
    reply.target = e.target;
    reply.time = e.time;
    reply.property = None;
    // Obsolete requestors name no property: the target's name is used.
    Atom prop = e.property == None ? e.target : e.property;
    if (owned_ && e.selection == clipboard_ && e.owner == win_) {
      if (e.target == targets_) {
        Atom list[] = {targets_, timestamp_, utf8_, plain_utf8_, text_, XA_STRING};
        XChangeProperty(d_, e.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                        static_cast<int>(std::size(list)));
        reply.property = prop;
      } else if (e.target == timestamp_) {
        long t = 0;
        XChangeProperty(d_, e.requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                        1);
        reply.property = prop;
      } else if (e.target == utf8_ || e.target == plain_utf8_ || e.target == text_ || e.target == XA_STRING) {
        std::string bytes = e.target == XA_STRING ? utf8_to_latin1(*owned_) : *owned_;
        Atom type = e.target == XA_STRING ? XA_STRING : e.target == plain_utf8_ ? plain_utf8_ : utf8_;
        // Texts too large for one request are refused rather than sent in pieces.
        if (bytes.size() <= max_bytes_) {
          XChangeProperty(d_, e.requestor, prop, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
          reply.property = prop;
        }
      }
    }
    XSendEvent(d_, e.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
    // A requestor that vanished meanwhile gives an error that only concerns it.
    (void)x11::take_error(d_);
  }

  void loop() {
    int fd = ConnectionNumber(d_);
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard l(m_);
        if (stopping_) break;
        jobs.swap(jobs_);
      }
      for (auto& j : jobs) j();
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        switch (ev.type) {
          case SelectionRequest:
            on_selection_request(ev.xselectionrequest);
            break;
          case SelectionClear:
            if (ev.xselectionclear.selection == clipboard_) owned_.reset();
            break;
          case SelectionNotify:
            on_selection_notify(ev.xselection);
            break;
          case PropertyNotify:
            on_property_notify(ev.xproperty);
            break;
          default:
            break;
        }
      }
      if (!reads_.empty() && Clock::now() >= reads_.front().deadline)
        finish_read(ulo::Error("the clipboard's owner did not answer"));
      int wait_ms = -1;
      if (!reads_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reads_.front().deadline - Clock::now());
        wait_ms = static_cast<int>(std::max<long long>(1, left.count() + 1));
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      XFlush(d_);
      if (XPending(d_) > 0) continue;
      (void)poll(fds, 2, wait_ms);
      if (fds[1].revents & POLLIN) {
        std::uint64_t v = 0;
        (void)!read(wake_fd_, &v, sizeof v);
      }
    }
    // Reads still waiting end with an error.
    while (!reads_.empty()) finish_read(ulo::Error("the clipboard is closed"));
  }

  Display* d_ = nullptr;
  ::Window win_ = None;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, text_ = None, plain_utf8_ = None,
       incr_ = None, prop_ = None;
  std::size_t max_bytes_ = 0;
  int wake_fd_ = -1;
  std::thread thread_;

  std::mutex m_;
  bool stopping_ = false;
  std::deque<std::function<void()>> jobs_;

  // The thread's own state.
  std::optional<std::string> owned_;
  std::deque<Read> reads_;
};

}  // namespace

ulo::Result<std::shared_ptr<Clipboard>> Clipboard::open() {
  auto c = std::make_shared<X11Clipboard>();
  if (auto r = c->start(); !r) return r.error();
  return std::shared_ptr<Clipboard>(c);
}

}  // namespace ulo::platform
