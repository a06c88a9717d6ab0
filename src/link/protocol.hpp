#pragma once
// The server's messages (`Down`), what every link reports to the rest of the program
// (`LinkEvent`), and `decode_server_message`, which turns one text message into at most one event
// or an error. Namespace ulo_lib::link. Pure: no state, no locks, callable from any task.
//
//   auto r = decode_server_message(R"({"type":"reply","text":"hi"})");
//   if (!r) ... r.error()                       // "decoding server message: ..." or "server: ..."
//   else if (!*r) ...                           // ignore (unknown kind, broken file)
//   else if (auto* rep = std::get_if<LinkEvent::Reply>(&(*r)->value)) rep->text == "hi"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/error.hpp"

namespace ulo_lib::link {

// One server message, an object whose "type" names its kind. Absent string members read as "",
// an absent "bytes" as 0, absent "lines" as empty.
struct Down {
  struct Transcript {
    std::string final_text;  // "final"
    std::string interim;
  };
  struct Reply {
    std::string text;
  };
  struct Acting {
    std::string what;
  };
  struct Insert {
    std::string text;
  };
  struct Draft {
    std::string text;
  };
  struct Needs {
    std::string text;
  };
  struct Task {
    std::string state;
    std::string text;
  };
  struct Lines {
    std::vector<nlohmann::json> lines;
  };
  struct Endpoint {};
  struct Finished {};
  struct Error {
    std::string message;
  };
  struct Meeting {
    std::string id;
  };
  struct File {
    std::string name;
    std::uint64_t bytes = 0;
    std::string data;  // standard base64
  };
  struct Unknown {};
  std::variant<Transcript, Reply, Acting, Insert, Draft, Needs, Task, Lines, Endpoint, Finished, Error, Meeting, File,
               Unknown>
      value;
};

// Reads one message by the strict rules: exact lower-case "type", listed members of the listed
// JSON type (no null), no duplicate member anywhere, nothing but white space after the value.
// The error names the fault ("missing member \"type\"", "duplicate member \"text\"", ...); a
// message that is no object names the expected form "internally tagged enum Down".
ulo::Result<Down> read_down(std::string_view text);

// What kind of failure ended a link, carried by the outermost member of its error: the dial
// ("connecting to ..."), a read ("reading server stream"), an undecodable message ("decoding
// server message") or the server's own error message ("server: ...").
struct LinkFailure {
  enum Kind { Connect, Dropped, Protocol, Server };
  Kind kind;
};

// The item of a link's events queue.
struct LinkEvent {
  // The messages that pass through unchanged keep the message's own records.
  using Transcript = Down::Transcript;
  using Reply = Down::Reply;
  using Acting = Down::Acting;
  using Insert = Down::Insert;
  using Draft = Down::Draft;
  using Needs = Down::Needs;
  // busy: the state is none of "done", "idle", "failed", "cancelled"; waiting: it is "waiting".
  // text is passed on as it came ("" = no text).
  struct Task {
    bool busy = true;
    bool waiting = false;
    std::string text;
  };
  using Lines = Down::Lines;
  // One binary message of the server (its speech), copied.
  struct Audio {
    std::vector<std::uint8_t> bytes;
  };
  using Endpoint = Down::Endpoint;
  using Finished = Down::Finished;
  // A whole file: its base64 decoded and exactly "bytes" long. The name is not cleaned here.
  struct File {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  using Meeting = Down::Meeting;
  struct Reconnecting {};
  struct Reconnected {};
  // The last item of a link that ended with an error.
  struct Failed {
    ulo::Error error;
  };
  std::variant<Transcript, Reply, Acting, Insert, Draft, Needs, Task, Lines, Audio, Endpoint, Finished, File, Meeting,
               Reconnecting, Reconnected, Failed>
      value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  // The variant's name ("reply", "finished", ...) for logs and tests.
  std::string_view name() const;
};

// One text message to at most one event:
//   - unreadable: error "decoding server message" around the reader's text;
//   - {"type":"error"}: error "server: {message}";
//   - an unknown kind: nothing (debug line "ignoring a server message this ulo does not know");
//   - a file that did not arrive whole: nothing (warn line "a file from the server that did not
//     arrive whole: not saved");
//   - otherwise the event of the same kind.
ulo::Result<std::optional<LinkEvent>> decode_server_message(std::string_view text);

}  // namespace ulo_lib::link
