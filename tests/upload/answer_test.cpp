// The upload answer: valid forms, and every fault with its message and position.
#include <gtest/gtest.h>

#include "upload/answer.hpp"

namespace {

using namespace ulo_lib;

// Feeds bodies to parse_upload_answer() and compares the parsed Answer, or the exact error text
// with its line and column. Both tests are tables walked by one loop, so a new case is a new row.
// The entry below is the JSON form of the value that ValidForms calls one, and the two must change
// together.
const char* kEntry = R"({"id":"i1","name":"a.pdf","path":"/w/a.pdf","bytes":3})";

// An object may also be written as an array of its fields in order, and the two forms can be
// mixed. Unknown members are skipped: they may repeat, nest deeply or hold numbers beyond a
// double's range such as 1e400, but the same number in a field that is read is a fault.
TEST(UploadAnswer, ValidForms) {
  Answer one{{{"i1", "a.pdf", "/w/a.pdf", 3}}};
  struct Case {
    const char* what;
    // A stray byte in a name becomes U+FFFD, the bytes EF BF BD. In those rows the literal is
    // split after the escape because "b" is a hex digit and would otherwise be taken as part of
    // it.
    std::string body;
    Answer expected;
  } cases[] = {
      {"object", std::string(R"({"files":[)") + kEntry + "]}", one},
      {"empty list", R"({"files":[]})", Answer{}},
      {"white space around, a line feed after", " \t\r\n{ \"files\" : [ ] }\n", Answer{}},
      {"keys in another order, extra keys nested deep",
       R"({"x":{"a":[1,{"b":[[[null]]]}]},"files":[{"bytes":3,"path":"/w/a.pdf","extra":[{"y":1}],"name":"a.pdf","id":"i1"}],"x":2})",
       one},
      {"an escaped key", R"({"files":[{"id":"i1","n\u0061me":"a.pdf","path":"/w/a.pdf","bytes":3}]})", one},
      {"array forms", R"([[["i1","a.pdf","/w/a.pdf",3]]])", one},
      {"mixed forms", std::string(R"([[)") + kEntry + R"(,["i2","b","/w/b",0]]])",
       Answer{{{"i1", "a.pdf", "/w/a.pdf", 3}, {"i2", "b", "/w/b", 0}}}},
      {"the largest u64", R"({"files":[{"id":"","name":"","path":"","bytes":18446744073709551615}]})",
       Answer{{{"", "", "", 18446744073709551615ull}}}},
      {"invalid UTF-8 in a name",
       "{\"files\":[{\"id\":\"i\",\"name\":\"a\xFF"
       "b\",\"path\":\"p\",\"bytes\":1}]}",
       Answer{{{"i",
                "a\xEF\xBF\xBD"
                "b",
                "p", 1}}}},
      {"invalid UTF-8 in a skipped key", "{\"x\xC3\":1,\"files\":[]}", Answer{}},
      {"numbers out of range in skipped members",
       R"({"n":1e400,"files":[],"deep":[{"m":-1e999}]})", Answer{}},
      {"a number out of range beside an entry",
       std::string(R"({"files":[{"big":1e400,"id":"i1","name":"a.pdf","path":"/w/a.pdf","bytes":3}]})"), one},
  };
  for (const auto& c : cases) {
    auto got = parse_upload_answer(c.body);
    // Stops at the first failing row, since reading the value of a failed result below would be
    // wrong.
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.what;
  }
}

TEST(UploadAnswer, Faults) {
  struct Case {
    std::string body;
    // Compared whole, so wording and position are both fixed. For bytes the wording depends on how
    // the number reads: -1 is an invalid value, while -0, 1.0, 1e3 and 18446744073709551616, one
    // past the largest u64, count as floating point and are an invalid type.
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct Answer at line 1 column 1"},
      {R"("files")", "invalid type: string \"files\", expected struct Answer at line 1 column 7"},
      {"null", "invalid type: null, expected struct Answer at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Answer with 1 element at line 1 column 2"},
      {"{}", "missing field `files` at line 1 column 2"},
      {R"({"Files":[]})", "missing field `files` at line 1 column 12"},
      {R"({"files":[],"files":[]})", "duplicate field `files` at line 1 column 19"},
      {R"({"files":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"files":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"files":[5]})", "invalid type: integer `5`, expected struct Uploaded at line 1 column 11"},
      {R"({"files":[["a","b","c"]]})",
       "invalid length 3, expected struct Uploaded with 4 elements at line 1 column 23"},
      {R"({"files":[["a","b","c",1,2]]})", "trailing characters at line 1 column 26"},
      {R"([[],1])", "trailing characters at line 1 column 5"},
      {R"({"files":[{"id":"i","name":"n","path":"p"}]})", "missing field `bytes` at line 1 column 42"},
      {R"({"files":[{"name":"n","path":"p","bytes":1}]})", "missing field `id` at line 1 column 43"},
      {R"({"files":[{"id":"i","name":"n","name":"m","path":"p","bytes":1}]})",
       "duplicate field `name` at line 1 column 37"},
      {R"({"files":[{"id":1,"name":"n","path":"p","bytes":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"files":[{"id":"i","name":null,"path":"p","bytes":1}]})",
       "invalid type: null, expected a string at line 1 column 31"},
      {R"({"files":[{"id":"i","name":"n","path":"p","bytes":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 52"},
      {R"({"files":[{"id":"i","name":"n","path":"p","bytes":-0}]})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 52"},
      {R"({"files":[{"id":"i","name":"n","path":"p","bytes":1.0}]})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 53"},
      {R"({"files":[{"id":"i","name":"n","path":"p","bytes":1e3}]})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 53"},
      {R"({"files":[{"id":"i","name":"n","path":"p","bytes":18446744073709551616}]})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 70"},
      {R"({"files":[{"id":"i","name":"n","path":"p","bytes":"5"}]})",
       "invalid type: string \"5\", expected u64 at line 1 column 53"},
      {R"({"files":[{"id":"i","name":"n","path":"p","bytes":null}]})",
       "invalid type: null, expected u64 at line 1 column 54"},
      {R"({"files":[]} {"files":[]})", "trailing characters at line 1 column 14"},
      {"\xEF\xBB\xBF{\"files\":[]}", "expected value at line 1 column 1"},
      {R"({"files":[],"x":[1,}])", "expected value at line 1 column 20"},
      {R"({"files":[)", "EOF while parsing a list at line 1 column 10"},
      {R"({"files":[{"id":"i","name":"n","path":"p","bytes":1e400}]})", "number out of range at line 1 column 55"},
      {R"({"files":[["i",1e999,"p",1]]})", "number out of range at line 1 column 20"},
      {R"({"files":[],"x":1e400,"x":[}])", "expected value at line 1 column 28"},
  };
  for (const auto& c : cases) {
    auto got = parse_upload_answer(c.body);
    ASSERT_FALSE(got) << c.body;
    // The body is printed with a mismatch because these rows have no name of their own.
    EXPECT_EQ(got.error().message(), c.message) << c.body;
  }
}

}  // namespace
