// The link session (dial, reader, writer), the meeting link and the readers of link errors.
// No Asio here: the WebSocket client is behind link/ws.hpp.
#include "link/link.hpp"

#include <deque>
#include <utility>

#include "link/meeting_step.hpp"
#include "runtime/log.hpp"
#include "runtime/memory.hpp"
#include "runtime/task_group.hpp"

namespace ulo_lib::link {

namespace rt = ulo::rt;
using ulo::Error;
using ulo::Result;

// g++ 12 destroys a braced aggregate temporary twice when it is made inside a co_await
// expression: such values are built as named locals first, then moved into the await.

std::string link_url(std::string_view server, std::string_view mode_query, std::string_view version,
                     std::string_view os, std::optional<std::string_view> held) {
  auto url = fmt::format("{}/loop?{}&ver={}&os={}", server, mode_query, version, os);
  if (held) url += fmt::format("&held={}", *held);
  return url;
}

bool is_valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

Error map_connect_error(const Error& e, std::string_view url) {
  return e.context(fmt::format("connecting to {}", url), LinkFailure{LinkFailure::Connect});
}

rt::Task<Result<Connection>> dial_server(std::string url, std::string token, DialSettings settings) {
  if (auto c = ws_check_url(url); !c) co_return c.error().context("building request");
  auto protocols = fmt::format("tolvex, {}", token);
  // The token never appears in the error: it is a secret.
  if (!is_valid_header_value(protocols)) co_return Error("token is not a valid header value");
  WsDialRequest req{url, std::move(protocols), {"tolvex", token}, std::move(settings)};
  auto r = co_await ws_dial(std::move(req));
  co_return map_connect_error(std::move(r), url);
}

std::optional<HttpFailure> find_http_failure(const Error& e) {
  if (const auto* h = e.find<HttpFailure>()) return *h;
  return std::nullopt;
}

namespace {
// The kind of the outermost member: its payload, or for an error made without one (a chain
// written by hand) the beginning of its text, which the link's own errors share.
std::optional<LinkFailure::Kind> outer_kind(const Error& e) {
  if (const auto* f = e.payload<LinkFailure>()) return f->kind;
  std::string_view m = e.message();
  if (m.starts_with("connecting to")) return LinkFailure::Connect;
  if (m.starts_with("reading server stream")) return LinkFailure::Dropped;
  if (m.starts_with("decoding server message")) return LinkFailure::Protocol;
  if (m.starts_with("server:")) return LinkFailure::Server;
  return std::nullopt;
}
}  // namespace

std::string link_error_kind(const Error& e) {
  if (auto h = find_http_failure(e))
    return h->status == 401 ? std::string("unauthorized") : fmt::format("http_{}", h->status);
  if (auto k = outer_kind(e)) {
    switch (*k) {
      case LinkFailure::Connect:
        return "connect";
      case LinkFailure::Dropped:
        return "dropped";
      case LinkFailure::Protocol:
        return "protocol";
      case LinkFailure::Server:
        return "server_error";
    }
  }
  return "other";
}

namespace {

// A read error: a message over the size cap is the server's protocol fault, not a drop.
Error read_error(const Error& e) {
  if (e.find<WsTooLarge>()) return e.context("decoding server message", LinkFailure{LinkFailure::Protocol});
  return e.context("reading server stream", LinkFailure{LinkFailure::Dropped});
}

rt::Task<std::string> run_token(TokenRequest token) {
  if (!token) co_return std::string();
  auto t = co_await token();
  co_return t;
}

// How long a session's end waits for its writer, which its stop has ended already (a write
// under way fails with the closed connection).
constexpr std::chrono::milliseconds kWriterEnd{500};

// The owner's two ways of ending a link (LinkHandle::close, LinkHandle::close_after_sent): either
// one ends it quietly.
bool closed_by_owner(const rt::StopSignal& ended, const rt::StopSignal& finishing) {
  return ended.raised() || finishing.raised();
}
auto owner_ends(const rt::StopSignal& ended, const rt::StopSignal& finishing) {
  return rt::select(ended.stopped(), finishing.stopped());
}

}  // namespace

rt::Task<void> link_writer(Connection conn, rt::Receiver<LinkFrame> out, rt::Notify stop, rt::StopSignal finishing) {
  for (;;) {
    auto next = co_await rt::select(out.recv(), stop.notified(), finishing.stopped());
    if (next.index() == 1) break;
    if (next.index() == 2) {
      // What was queued by now goes out; a sender that goes on sending does not hold the end.
      for (std::size_t left = out.size(); left > 0; --left) {
        auto frame = out.try_recv();
        if (!frame) break;
        auto w = co_await conn->write(frame->to_message());
        if (!w) break;
      }
      break;
    }
    auto& frame = std::get<0>(next);
    if (!frame) break;             // every handle dropped, every frame written
    if (stop.has_permit()) break;  // the session ended meanwhile: queued frames are not sent
    auto w = co_await conn->write(frame->to_message());
    if (!w) break;  // a failed write ends the writer quietly
  }
}

rt::Task<void> link_session(std::string url, TokenRequest token, rt::Receiver<LinkFrame> out,
                            rt::Sender<LinkEvent> events, bool end_on_finished, DialSettings settings,
                            rt::StopSignal ended, rt::StopSignal finishing) {
  std::string tok = co_await run_token(token);
  rt::Sender<LinkEvent> final_tx = events;
  std::optional<Error> failure;
  // The session's writer; the session's end joins it (its `stop` ends it, not the group's).
  rt::TaskGroup writers;

  auto dialled = co_await dial_server(url, std::move(tok), std::move(settings));
  if (!dialled) {
    if (!closed_by_owner(ended, finishing)) failure = dialled.error();
  } else {
    Connection conn = *dialled;
    rt::Notify stop;
    auto writer = writers.spawn([conn, rx = std::move(out), stop, finishing]() mutable {
      return link_writer(conn, std::move(rx), stop, finishing);
    });
    bool after_large = false;
    while (!closed_by_owner(ended, finishing)) {
      // What a large message took (its string, what decoding it made) is free by now: hand the
      // heap's free pages back to the system.
      if (std::exchange(after_large, false)) ulo::rt::give_back_memory_soon();
      // A caller that let go of the events (the watch socket at sign-out) or closed the link ends
      // the session now, not only when the server next sends something.
      auto rd = conn->read();
      auto gone = events.closed();
      auto closed = owner_ends(ended, finishing);
      auto next = co_await rt::select(std::move(rd), std::move(gone), std::move(closed));
      if (next.index() != 0) break;
      auto& r = std::get<0>(next);
      if (!r) {
        after_large = r.error().find<WsTooLarge>() != nullptr;
        failure = read_error(r.error());
        break;
      }
      if (!*r) break;  // the server ended the stream
      WsMessage& m = **r;
      after_large = m.data.size() >= ulo::rt::kOwnPagesFrom;
      if (m.binary) {
        LinkEvent ev{LinkEvent::Audio{std::vector<std::uint8_t>(m.data.begin(), m.data.end())}};
        if (!co_await events.send(std::move(ev))) break;
        continue;
      }
      auto d = decode_server_message(m.data);
      if (!d) {
        failure = d.error();
        break;
      }
      if (!*d) continue;
      bool last = end_on_finished && (*d)->is<LinkEvent::Finished>();
      if (!co_await events.send(std::move(**d))) break;
      if (last) break;
    }
    // Closed after what was sent: the writer writes that first (a close cuts it short).
    if (finishing.raised() && !ended.raised()) {
      auto written = rt::select(writer, ended.stopped());
      co_await written;
    }
    stop.notify_one();
    conn->close();
    if (after_large) ulo::rt::give_back_memory_soon();
  }
  // A link closed by its owner ends quietly: nobody waits for its report.
  if (failure && !closed_by_owner(ended, finishing)) {
    LinkEvent ev{LinkEvent::Failed{*failure}};
    co_await final_tx.send(std::move(ev));
  }
  // The events queue ends with the session, not once the writer has gone as well.
  final_tx.reset();
  events.reset();
  auto joined = writers.joined(kWriterEnd);
  (void)co_await std::move(joined);
}

LinkHandle start_link(std::string url, TokenRequest token, rt::Sender<LinkEvent> events, bool end_on_finished,
                      DialSettings settings) {
  auto [handle, rx] = new_link_queue();
  // The session belongs to the caller's owner (the main loop's group, the watch socket's).
  (void)rt::spawn_beside([url = std::move(url), token = std::move(token), rx = std::move(rx), events = std::move(events),
             end_on_finished, settings = std::move(settings), ended = handle.ended(),
             finishing = handle.finishing()]() mutable {
    return link_session(std::move(url), std::move(token), std::move(rx), std::move(events), end_on_finished,
                        std::move(settings), std::move(ended), std::move(finishing));
  });
  return handle;
}

// ---------------------------------------------------------------------------------------------
// Meeting link

bool link_error_is_final(const Error& e) {
  if (auto h = find_http_failure(e)) return h->status < 500;
  auto k = outer_kind(e);
  return k == LinkFailure::Server || k == LinkFailure::Protocol;
}

std::chrono::milliseconds next_meeting_delay(std::chrono::milliseconds d, std::chrono::milliseconds first) {
  return std::min(d * 2, first * 5);
}

namespace {

// A frame written on the current connection that the server's side has not acknowledged yet,
// with the byte count of the connection at which it ends.
struct Unacked {
  LinkFrame frame;
  std::uint64_t end = 0;
};

// Writes one frame and keeps it among the unacknowledged ones until the peer has acknowledged
// every byte of it; frames acknowledged meanwhile are let go. False when the write failed (the
// frame then stays with the caller). Without the kernel's counts nothing is kept.
rt::Task<bool> send_kept(const Connection& conn, LinkFrame& frame, std::deque<Unacked>& unacked) {
  auto r = co_await conn->write_counted(frame.to_message());
  if (!r) co_return false;
  if (const auto& c = *r) {
    while (!unacked.empty() && unacked.front().end <= c->acked) unacked.pop_front();
    if (c->written > c->acked) unacked.push_back(Unacked{std::move(frame), c->written});
  }
  co_return true;
}
}  // namespace

namespace {

// Steps the meeting's rules and gives the effects.
std::vector<MeetingEffect> step_meeting(MeetingState& state, MeetingEvent ev) {
  auto next = meeting_step(std::move(state), std::move(ev));
  state = std::move(next.state);
  return std::move(next.effects);
}

// How one connection of the meeting link ended: with an error, dropped (neither), or quietly
// (closed by its owner, nobody taking its events, the server's "finished").
struct ConnectionEnd {
  std::optional<Error> error;
  bool quiet = false;
};

// One connection of the meeting link: the audio header and the frames kept for it go out first,
// then the owner's frames and the server's messages until it ends. The frames it could not be
// sure the server got are put back at the front of `resend`.
rt::Task<ConnectionEnd> run_meeting_connection(Connection conn, MeetingState& state, std::deque<LinkFrame>& resend,
                                               rt::Receiver<LinkFrame>& out, rt::Sender<LinkEvent>& events,
                                               const rt::StopSignal& ended, const rt::StopSignal& finishing) {
  ConnectionEnd end;
  std::deque<Unacked> unacked;
  bool dropped = false;
  if (state.audio_header) {
    WsMessage header{false, *state.audio_header};
    if (!co_await conn->write(std::move(header))) dropped = true;
  }
  while (!dropped && !resend.empty()) {
    if (!co_await send_kept(conn, resend.front(), unacked)) dropped = true;
    else resend.pop_front();
  }
  // One read stays in flight across the rounds: a read is never abandoned.
  auto rd = conn->read();
  while (!dropped && !end.error && !end.quiet) {
    std::optional<WsRead> got;
    auto closed = owner_ends(ended, finishing);
    if (state.out_ended) {
      auto r = co_await rt::select(rd, std::move(closed));
      if (r.index() == 1) {
        end.quiet = true;  // closed by its owner
        break;
      }
      got = std::move(std::get<0>(r));
    } else {
      auto r = co_await rt::select(out.recv(), rd, std::move(closed));
      if (r.index() == 2) {
        end.quiet = true;
        // Closed after what was sent: what was queued by now goes out first.
        for (std::size_t left = finishing.raised() && !ended.raised() ? out.size() : 0; left > 0; --left) {
          auto frame = out.try_recv();
          if (!frame) break;
          auto sent = co_await send_kept(conn, *frame, unacked);
          if (!sent) break;
        }
        break;
      }
      if (r.index() == 0) {
        auto& frame = std::get<0>(r);
        if (!frame) {
          step_meeting(state, meeting_ev::OutEnded{});
          continue;
        }
        if (const auto* t = frame->text_ptr()) step_meeting(state, meeting_ev::Queued{*t});
        if (!co_await send_kept(conn, *frame, unacked)) {
          resend.push_front(std::move(*frame));
          dropped = true;
        }
        continue;
      }
      got = std::move(std::get<1>(r));
    }
    rd = conn->read();
    WsRead& res = *got;
    if (!res) {
      end.error = read_error(res.error());
      break;
    }
    if (!*res) {
      dropped = true;
      break;
    }
    if ((*res)->binary) continue;  // a meeting passes on no audio
    auto d = decode_server_message((*res)->data);
    if (!d) {
      end.error = d.error();
      break;
    }
    if (!*d) continue;
    if (const auto* m = (*d)->get<LinkEvent::Meeting>()) {
      for (auto& fx : step_meeting(state, meeting_ev::Announced{m->id}))
        if (auto* report = std::get_if<meeting_fx::Report>(&fx))
          if (!co_await events.send(std::move(report->event))) end.quiet = true;
      continue;
    }
    bool finished = (*d)->is<LinkEvent::Finished>();
    if (!co_await events.send(std::move(**d)) || finished) end.quiet = true;
  }
  if (!end.quiet && !closed_by_owner(ended, finishing) && !unacked.empty() &&
      !(end.error && link_error_is_final(*end.error))) {
    auto acked = co_await conn->acked_wire_bytes();
    for (auto it = unacked.rbegin(); it != unacked.rend(); ++it)
      if (!acked || it->end > *acked) resend.push_front(std::move(it->frame));
  }
  conn->close();
  co_return end;
}

}  // namespace

rt::Task<void> keep_meeting_link(std::string url, TokenRequest token, rt::Receiver<LinkFrame> out,
                                 rt::Sender<LinkEvent> events, std::chrono::milliseconds first_delay,
                                 DialSettings settings, rt::StopSignal ended, rt::StopSignal finishing) {
  // What goes out first on the next connection, in order. A write that succeeded only means the
  // kernel took the bytes: a drop loses whatever had not reached the server's side yet. So every
  // frame is kept until TCP reports all its bytes acknowledged by the peer (tcpi_bytes_acked,
  // against the connection's byte count, TLS records and WebSocket framing included, noted when
  // the frame went to the kernel); after a drop the frames not wholly acknowledged are sent
  // again, followed by the one whose write failed. A frame the peer did acknowledge is never
  // sent twice. Acknowledgements still on their way are waited for briefly, so that a frame the
  // server did get is not repeated. What TCP cannot tell: bytes its kernel acknowledged but the
  // server's program never read (the server died with them unread) are gone either way.
  std::deque<LinkFrame> resend;
  MeetingState state = meeting_start(first_delay);
  std::optional<Error> final_error;

  while (!ended.raised()) {
    auto addr = meeting_address(url, state);
    std::string tok = co_await run_token(token);
    ConnectionEnd end;
    auto dialled = co_await dial_server(addr, std::move(tok), settings);
    if (!dialled) {
      end.error = dialled.error();
    } else {
      auto connection = run_meeting_connection(*dialled, state, resend, out, events, ended, finishing);
      end = co_await std::move(connection);
    }
    if (end.quiet || closed_by_owner(ended, finishing)) break;

    bool redial = false;
    for (auto& fx : step_meeting(state, meeting_ev::Lost{std::move(end.error), events.is_closed(), rt::now()})) {
      if (auto* warn = std::get_if<meeting_fx::Warn>(&fx)) {
        ulo::log::warn(ulo::log::kLink, "{}", warn->text);
      } else if (auto* report = std::get_if<meeting_fx::Report>(&fx)) {
        if (!co_await events.send(std::move(report->event))) break;
      } else if (auto* wait = std::get_if<meeting_fx::Wait>(&fx)) {
        auto sleep = rt::sleep_for(wait->delay);
        auto closed = owner_ends(ended, finishing);
        co_await rt::select(std::move(sleep), std::move(closed));
        if (closed_by_owner(ended, finishing)) break;
        step_meeting(state, meeting_ev::Waited{});
        redial = true;
      } else if (auto* fail = std::get_if<meeting_fx::Fail>(&fx)) {
        final_error = std::move(fail->error);
      }
    }
    if (!redial) break;
  }
  if (final_error && !closed_by_owner(ended, finishing)) {
    LinkEvent ev{LinkEvent::Failed{*final_error}};
    co_await events.send(std::move(ev));
  }
}

LinkHandle start_meeting_link(std::string url, TokenRequest token, rt::Sender<LinkEvent> events,
                              DialSettings settings) {
  auto [handle, rx] = new_link_queue();
  (void)rt::spawn_beside([url = std::move(url), token = std::move(token), rx = std::move(rx), events = std::move(events),
             settings = std::move(settings), ended = handle.ended(), finishing = handle.finishing()]() mutable {
    return keep_meeting_link(std::move(url), std::move(token), std::move(rx), std::move(events),
                             std::chrono::milliseconds(1000), std::move(settings), std::move(ended),
                             std::move(finishing));
  });
  return handle;
}

}  // namespace ulo_lib::link
