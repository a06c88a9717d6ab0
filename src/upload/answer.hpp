#pragma once
// The server's answer to a workspace upload (status 201): {"files":[{"id","name","path","bytes"}]}
// or the same records in their array forms, read strictly through the runtime's JSON reader.
//
//   auto a = parse_upload_answer(body);   // ulo::Result<Answer>
//   if (!a) log(a.error().message());     // "missing field `bytes` at line 1 column 40"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json.hpp"

namespace ulo_lib {

// One stored file.
struct Uploaded {
  std::string id;
  std::string name;  // the name under which the server stored it; the only field shown
  std::string path;
  std::uint64_t bytes = 0;
  friend bool operator==(const Uploaded&, const Uploaded&) = default;
};

// The whole answer: the stored files in the server's order (possibly none).
struct Answer {
  std::vector<Uploaded> files;
  friend bool operator==(const Answer&, const Answer&) = default;
};

ulo::Result<Uploaded> read_json(const ulo::json::Value& v, ulo::json::Tag<Uploaded>);
ulo::Result<Answer> read_json(const ulo::json::Value& v, ulo::json::Tag<Answer>);

// Decodes an answer body: the Answer, or an error whose text is "{message} at line {} column {}".
// Invalid UTF-8 reads as U+FFFD; every field is required, null is no value, a known key twice is
// an error, unknown keys are skipped, only white space may follow.
ulo::Result<Answer> parse_upload_answer(std::string_view body);

}  // namespace ulo_lib
