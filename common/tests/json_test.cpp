/*
 * Pins down the JSON text that the dump functions write, the plain text made from single values,
 * and what parse accepts. Dumps are compared with literal strings, so a changed space or escape
 * shows up. For parse, nlohmann's reader decides which texts are valid and what they hold, and the
 * nesting limit is tested apart from it.
 */
#include "common/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovra::json {
namespace {

TEST(JsonDump, ThreeLayoutsKeepKeyOrder) {
  const Json v = Json::parse(R"({"z":1,"a":[true,null,"中文😀"],"m":{"k":"v\"\n"},"f":1.5})");
  EXPECT_EQ(dump_line(v), R"({"z": 1, "a": [true, null, "中文😀"], "m": {"k": "v\"\n"}, "f": 1.5})");
  EXPECT_EQ(dump_line_ascii(v),
            R"({"z": 1, "a": [true, null, "\u4e2d\u6587\ud83d\ude00"], "m": {"k": "v\"\n"}, "f": 1.5})");
  EXPECT_EQ(dump_compact(v), R"({"z":1,"a":[true,null,"中文😀"],"m":{"k":"v\"\n"},"f":1.5})");
  EXPECT_EQ(dump_line(Json::object()), "{}");
  EXPECT_EQ(dump_line(Json::array()), "[]");
}

TEST(JsonDump, KeysAreEscapedLikeValues) {
  const Json v = Json::parse(R"({"a\"b":1,"中":2,"t\tab":3})");
  EXPECT_EQ(dump_line(v), R"({"a\"b": 1, "中": 2, "t\tab": 3})");
  EXPECT_EQ(dump_line_ascii(v), R"({"a\"b": 1, "\u4e2d": 2, "t\tab": 3})");
  Json bad = Json::object();
  // The byte 0xFF cannot occur in UTF-8. In a key, as in a value, it has to come out as U+FFFD,
  // whose bytes are EF BF BD.
  bad[std::string("k\xff")] = 1;
  EXPECT_EQ(dump_line(bad), "{\"k\xef\xbf\xbd\": 1}");
}

TEST(JsonDump, AppendStringWritesWhatTheDumpsWrite) {
  const std::string cases[] = {"", "plain", "quote \" and \\ slash /", "line\nfeed\x01", "中文😀", "bad \xff utf-8"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    for (const bool ascii : {false, true}) {
      // The starting text shows that append_string adds to the buffer and does not overwrite it.
      std::string out = "prefix ";
      append_string(out, c, ascii);
      EXPECT_EQ(out, "prefix " + (ascii ? dump_line_ascii(Json(c)) : dump_line(Json(c))));
    }
  }
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(dump_line(Json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

TEST(JsonDump, FloatsAsPythonRepr) {
  struct Case { double in; const char* out; };
  // Python's repr turns to exponents from 1e16 up and below 1e-4, so 1e15 is written out in full
  // and 0.0001 stays decimal while 1.5e-5 does not. Whole numbers keep their ".0", which marks
  // them as floats.
  const Case cases[] = {{1.0, "1.0"},       {0.1, "0.1"},         {-2.5, "-2.5"},    {1e15, "1000000000000000.0"},
                        {1e16, "1e+16"},    {1.5e-5, "1.5e-05"},  {0.0001, "0.0001"}, {42.9, "42.9"},
                        {123456.789, "123456.789"}, {0.0, "0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_double(c.in), c.out);
  }
}

TEST(JsonValues, TextRules) {
  struct Case { const char* name; std::optional<Json> in; const char* text; const char* bridge; bool truthy; };
  // The two text forms part ways on zero and false: one gives "0" and "False", the bridge form
  // gives nothing. Being falsy is not the rule for that, as an empty array is falsy too and still
  // gives "[]" in both. Booleans and objects follow Python's spelling, with capitals and single
  // quotes.
  const Case cases[] = {
      {"absent", std::nullopt, "", "", false},
      {"null", Json(nullptr), "", "", false},
      {"empty text", Json(""), "", "", false},
      {"text kept untrimmed", Json(" a "), " a ", " a ", true},
      {"whole number", Json(42), "42", "42", true},
      {"zero", Json(0), "0", "", false},
      {"negative", Json(-7), "-7", "-7", true},
      {"float", Json(42.5), "42.5", "42.5", true},
      {"false", Json(false), "False", "", false},
      {"true", Json(true), "True", "True", true},
      {"empty array", Json::array(), "[]", "[]", false},
      {"empty object", Json::object(), "{}", "{}", false},
      {"object", Json::parse(R"({"a":"x"})"), "{'a': 'x'}", "{'a': 'x'}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The absent row passes a null pointer and the null row a pointer to a JSON null; the
    // functions must accept both and treat them alike.
    const Json* p = c.in ? &*c.in : nullptr;
    EXPECT_EQ(text_of_value(p), c.text);
    EXPECT_EQ(bridge_text_of_value(p), c.bridge);
    EXPECT_EQ(is_truthy(p), c.truthy);
  }
}

// Malformed JSON and invalid UTF-8 both give an empty optional. find returns a null pointer for a
// missing key and also when the value is not an object.
TEST(JsonParse, NeverThrows) {
  EXPECT_FALSE(parse("{").has_value());
  EXPECT_FALSE(parse("\"\xff\"").has_value());
  ASSERT_TRUE(parse("[1]").has_value());
  const Json obj = Json::parse(R"({"a":1})");
  EXPECT_NE(find(obj, "a"), nullptr);
  EXPECT_EQ(find(obj, "b"), nullptr);
  EXPECT_EQ(find(Json::array(), "a"), nullptr);
}

// json::parse builds values itself; nlohmann's own reader is the reference.
TEST(JsonParse, SameValuesAsTheLibraryReader) {
  std::vector<std::string> texts = {
      R"({"a":[1,2,{"b":null}],"c":-1.5e10,"d":"\u00e9\ud83d\ude00","e":18446744073709551615,"f":-9223372036854775808})",
      "[]", "{}", " \"s\" ", "3", "\ttrue\n", "[[],{},[{}]]", "1e400", "[1,]", "{\"a\"}", "01", "[1] x", "", "nul",
      // A repeated key keeps its first place and takes the last value, in
      // small objects (compared key by key) and large ones (an index).
      R"({"k0":1,"k1":2,"k0":"again","k1":{"x":1}})",
  };
  std::string large = "{";
  // A hundred distinct keys, then repeats of the first, the last and a middle one. The result must
  // still have k0 in first place, now holding "again".
  for (int i = 0; i < 100; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  texts.push_back(large + R"("k0":"again","k99":[1],"k50":null})");
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The false argument turns the library's exceptions off, so bad text yields a discarded value
    // that can be compared with an empty optional.
    const Json expected = Json::parse(text, nullptr, false);
    const auto v = parse(text);
    ASSERT_EQ(v.has_value(), !expected.is_discarded());
    if (v) {
      EXPECT_EQ(dump_line(*v), dump_line(expected));
    }
  }
}

// `depth` arrays, or objects each holding the next under "k", around a 1.
std::string nested(std::size_t depth, bool objects) {
  std::string s;
  // An object level takes 5 bytes to open and 1 to close, and the final 1 adds one more. Depth 2
  // gives [[1]] for arrays.
  s.reserve(depth * 6 + 1);
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "1";
  s.append(depth, objects ? '}' : ']');
  return s;
}

// The limit is inclusive: kMaxDepth levels parse and one more is refused, for arrays and for
// objects.
TEST(JsonParse, NestingIsLimited) {
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    const auto at_limit = parse(nested(kMaxDepth, objects));
    ASSERT_TRUE(at_limit.has_value());
    // What the callers do with a value once they have it: copy and write it.
    const Json copy = *at_limit;
    EXPECT_EQ(dump_compact(copy), nested(kMaxDepth, objects));
    EXPECT_FALSE(parse(nested(kMaxDepth + 1, objects)).has_value());
    // Copying or writing this one would overflow the stack.
    EXPECT_FALSE(parse(nested(100'000, objects)).has_value());
  }
  // Depth is nesting, not the number of containers: siblings do not add up,
  // and a level left again is free for the next value.
  std::string wide = "[";
  // Each sibling is kMaxDepth - 1 deep and the outer array adds one, so each reaches the limit
  // exactly. The closing "[]" supplies the value that the last comma calls for.
  for (int i = 0; i < 1000; ++i) wide += nested(kMaxDepth - 1, false) + ",";
  wide += "[]]";
  EXPECT_TRUE(parse(wide).has_value());
  // Brackets inside a string are text.
  EXPECT_TRUE(parse("\"" + std::string(100'000, '[') + "\"").has_value());
}

}  // namespace
}  // namespace ovra::json
