// The upload answer's records on the strict reader.
#include "upload/answer.hpp"
#include "runtime/utf8.hpp"

namespace ulo_lib {

namespace json = ulo::json;

ulo::Result<Uploaded> read_json(const json::Value& v, json::Tag<Uploaded>) {
  Uploaded u;
  return json::Record("Uploaded", v)
      .field("id", u.id, json::required)
      .field("name", u.name, json::required)
      .field("path", u.path, json::required)
      .field("bytes", u.bytes, json::required)
      .finish(std::move(u));
}

ulo::Result<Answer> read_json(const json::Value& v, json::Tag<Answer>) {
  Answer a;
  return json::Record("Answer", v).field("files", a.files, json::required).finish(std::move(a));
}

ulo::Result<Answer> parse_upload_answer(std::string_view body) {
  // Invalid sequences become U+FFFD before decoding, so a stray byte in a name never makes the
  // whole answer unreadable.
  std::string text = ulo::enc::valid_utf8(body);
  return json::decode<Answer>(text);
}

}  // namespace ulo_lib
