#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"

namespace ovra::json {
namespace {

enum class Style { line, line_ascii, compact };

using Serializer = nlohmann::detail::serializer<Json>;

// Scalars go through nlohmann's serializer, which only writes whole values
// into the string it was made for. Each thread keeps one, writing into a
// scratch string, and one string value to hand it keys and bare texts in: a
// new serializer costs two allocations and a new value per key one more, for
// every frame sent. A long text does not keep its room afterwards.
class Escaper {
 public:
  static Escaper& of_thread() {
    thread_local Escaper e;
    return e;
  }
  void value(std::string& out, const Json& v, bool ascii) {
    ser_.dump(v, false, ascii, 0);
    flush(out);
  }
  void text(std::string& out, std::string_view s, bool ascii) {
    auto& t = text_.get_ref<std::string&>();
    t.assign(s);
    ser_.dump(text_, false, ascii, 0);
    if (t.capacity() > kKeptRoom) std::string().swap(t);
    flush(out);
  }

 private:
  static constexpr std::size_t kKeptRoom = 16 * 1024;
  Escaper() : ser_(nlohmann::detail::output_adapter<char, std::string>(scratch_), ' ', Json::error_handler_t::replace) {}
  void flush(std::string& out) {
    out.append(scratch_);
    scratch_.clear();
    if (scratch_.capacity() > kKeptRoom) scratch_.shrink_to_fit();
  }
  std::string scratch_;
  Json text_ = std::string();
  Serializer ser_;
};

void write(std::string& out, Escaper& esc, const Json& v, Style style) {
  const bool ascii = style == Style::line_ascii;
  const char* item_sep = style == Style::compact ? "," : ", ";
  const char* key_sep = style == Style::compact ? ":" : ": ";
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += item_sep;
        first = false;
        esc.text(out, it.key(), ascii);
        out += key_sep;
        write(out, esc, it.value(), style);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += item_sep;
        first = false;
        write(out, esc, e, style);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::number_float:
      out += format_double(v.get<double>());
      break;
    default:  // strings, whole numbers, booleans, null
      esc.value(out, v, ascii);
      break;
  }
}

void write(std::string& out, const Json& v, Style style) { write(out, Escaper::of_thread(), v, style); }

std::string repr_string(const std::string& s) {
  // Python's repr prefers single quotes unless the text holds one and no double quote.
  const bool use_double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = use_double ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == q || c == '\\') { out.push_back('\\'); out.push_back(c); }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out.push_back(c);
  }
  out.push_back(q);
  return out;
}

std::string repr_of(const Json& v) {
  if (v.is_string()) return repr_string(v.get_ref<const std::string&>());
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += repr_string(it.key()) + ": " + repr_of(it.value());
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      out += repr_of(e);
    }
    return out + "]";
  }
  return str_of(v);
}

// Builds the value from the parser's events, as nlohmann's own builder does,
// with two limits of its own. The parser keeps its nesting on the heap, so
// stopping at the first level past kMaxDepth leaves no recursion for the
// input to drive. And a member goes into its object without the ordered
// map's linear search for its key once the object is large: that search
// made an object of n members cost n² (40,000 members took seconds).
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool b) { return put(b) != nullptr; }
  bool number_integer(Json::number_integer_t n) { return put(n) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t n) { return put(n) != nullptr; }
  bool number_float(Json::number_float_t n, const Json::string_t&) { return put(n) != nullptr; }
  bool string(Json::string_t& s) { return put(std::move(s)) != nullptr; }
  bool binary(Json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    slot_ = &member(levels_.back(), std::move(k));
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  using Members = Json::object_t::Container;
  // Up to this many members a key is looked for by comparing it with each
  // (as the ordered map does); beyond, through an index of the keys.
  static constexpr std::size_t kLinearMembers = 32;

  struct Level {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // key -> position
  };

  template <class V>
  Json* put(V&& v) {
    if (levels_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *levels_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }

  bool open(Json::value_t type) {
    if (levels_.size() >= kMaxDepth) return false;
    levels_.push_back(Level{put(type), nullptr});
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  // The value of member `k`: a repeated key keeps its first place and takes
  // the last value, as the ordered map's operator[] gives.
  Json& member(Level& level, Json::string_t&& k) {
    Members& members = level.value->get_ref<Json::object_t&>();
    if (level.index == nullptr) {
      for (auto& m : members) {
        if (m.first == k) return m.second;
      }
      if (members.size() < kLinearMembers) return members.emplace_back(std::move(k), nullptr).second;
      level.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) level.index->emplace(members[i].first, i);
    }
    const auto [it, added] = level.index->emplace(k, members.size());
    if (!added) return members[it->second].second;
    return members.emplace_back(std::move(k), nullptr).second;
  }

  Json& root_;
  std::vector<Level> levels_;
  Json* slot_ = nullptr;  // where the value of the latest key goes
};

}  // namespace

void append_string(std::string& out, std::string_view s, bool ascii) { Escaper::of_thread().text(out, s, ascii); }

std::string dump_line(const Json& v) { std::string s; write(s, v, Style::line); return s; }
std::string dump_line_ascii(const Json& v) { std::string s; write(s, v, Style::line_ascii); return s; }
std::string dump_compact(const Json& v) { std::string s; write(s, v, Style::compact); return s; }

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+05": split mantissa digits and exponent.
  bool neg = false;
  std::size_t i = 0;
  if (sci[0] == '-') { neg = true; i = 1; }
  const auto epos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  const int exp = std::stoi(sci.substr(epos + 1));
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else {
    const auto int_len = static_cast<std::size_t>(exp + 1);
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return out;
}

std::optional<Json> parse(std::string_view text) {
  Json v;
  Builder builder(v);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return v;
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string str_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return format_double(v.get<double>());
    case Json::value_t::object:
    case Json::value_t::array: return repr_of(v);
    default: return "";
  }
}

std::string text_of_value(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  return str_of(*v);
}

std::string bridge_text_of_value(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_boolean() && !v->get<bool>()) return "";
  if (v->is_number() && v->get<double>() == 0.0) return "";
  return str_of(*v);
}

bool is_truthy(const Json* v) {
  if (v == nullptr) return false;
  switch (v->type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v->get<bool>();
    case Json::value_t::string: return !v->get_ref<const std::string&>().empty();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return v->get<double>() != 0.0;
    case Json::value_t::object:
    case Json::value_t::array: return !v->empty();
    default: return true;
  }
}

}  // namespace ovra::json
