// JSON over nlohmann::ordered_json: key order is always kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovra {

using Json = nlohmann::ordered_json;

namespace json {

// One line, ", " between members and ": " after keys, non-ASCII written as
// itself: the layout of every file of the data directory and of `raw` fields.
std::string dump_line(const Json& v);
// Same layout with every non-ASCII character as a \uXXXX escape (surrogate
// pairs above U+FFFF): the layout of WeCom frames.
std::string dump_line_ascii(const Json& v);
// Appends `s` as a JSON string, quotes included, exactly as the writers
// above write a string value (`ascii`: as dump_line_ascii does). For frames
// written by hand without building a value first.
void append_string(std::string& out, std::string_view s, bool ascii);
// No spaces at all, non-ASCII as itself.
std::string dump_compact(const Json& v);

// Python's repr() of a float: shortest round-trip digits, exponent form below
// 1e-4 and from 1e16, ".0" on whole values.
std::string format_double(double d);

// Deepest nesting of arrays and objects that parse() accepts ("[]" is 1).
// Copying, writing and comparing a value recurse once per level, so a value
// nested without limit would exhaust the stack; real frames, answers and
// files stay within a dozen levels.
inline constexpr std::size_t kMaxDepth = 128;

// Parses without throwing; nullopt on any syntax error, invalid UTF-8 or a
// value nested deeper than kMaxDepth. Every JSON text from outside (peers,
// the page, stored files) is read through here.
std::optional<Json> parse(std::string_view text);

// Member lookup that never throws: nullptr when `obj` is not an object or has
// no such key.
const Json* find(const Json& obj, std::string_view key);

// Text form of any value the way a Python str() shows it: strings as
// themselves, true/false as True/False, null as None, floats as repr,
// containers in repr layout. Used for values that are not text.
std::string str_of(const Json& v);

// The text of a value passed from the page: absent, null and "" give "";
// text stays text; anything else gives its str form (whole numbers as their
// decimal digits). `v` may be nullptr for an absent value.
std::string text_of_value(const Json* v);

// The bridge's stricter rule: additionally 0 and false give "".
std::string bridge_text_of_value(const Json* v);

// "Non-empty": present and not null, false, 0, "", [] or {}.
bool is_truthy(const Json* v);

}  // namespace json
}  // namespace ovra
