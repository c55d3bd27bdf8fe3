#include "base/json.h"

#include <array>
#include <cstdio>

namespace {

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void appendJsonString(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // Bytes that go out as they are, so that long texts are copied in runs.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
    return t;
  }();
  out->push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x80) {
        if (!kPlain[b]) break;
        ++run;
        continue;
      }
      // Two-byte sequences (Cyrillic among them) are the common case.
      if (b >= 0xC2 && b <= 0xDF && run + 1 < s.size() && (static_cast<unsigned char>(s[run + 1]) & 0xC0) == 0x80) {
        run += 2;
        continue;
      }
      char32_t cp;
      const std::size_t n = utf8Decode(s, run, &cp);
      if (n == 0 || cp == 0x2028 || cp == 0x2029) break;
      run += n;
    }
    if (run > i) {
      out->append(s.data() + i, run - i);
      i = run;
      continue;
    }
    char32_t cp;
    const std::size_t n = utf8Decode(s, i, &cp);
    if (n == 0) {
      *out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '<': case '>': case '&':
      case 0x2028: case 0x2029:
        // Escaped so that JSON can be embedded in an HTML page or a script.
        *out += "\\u";
        *out += kHex[(cp >> 12) & 15];
        *out += kHex[(cp >> 8) & 15];
        *out += kHex[(cp >> 4) & 15];
        *out += kHex[cp & 15];
        break;
      default:
        if (cp < 0x20) {
          *out += "\\u00";
          *out += kHex[cp >> 4];
          *out += kHex[cp & 15];
        } else {
          out->append(s.substr(i, n));
        }
    }
    i += n;
  }
  out->push_back('"');
}

namespace {

void newline(std::string* out, int indent, int level) {
  out->push_back('\n');
  out->append(static_cast<std::size_t>(indent * level), ' ');
}

void encode(const Json& v, int indent, int level, std::string* out) {
  switch (v.type()) {
    case Json::value_t::string:
      appendJsonString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        *out += "[]";
        return;
      }
      out->push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out->push_back(',');
        first = false;
        if (indent > 0) newline(out, indent, level + 1);
        encode(e, indent, level + 1, out);
      }
      if (indent > 0) newline(out, indent, level);
      out->push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        *out += "{}";
        return;
      }
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        if (indent > 0) newline(out, indent, level + 1);
        appendJsonString(out, it.key());
        *out += indent > 0 ? ": " : ":";
        encode(it.value(), indent, level + 1, out);
      }
      if (indent > 0) newline(out, indent, level);
      out->push_back('}');
      return;
    }
    default:
      // null, booleans and numbers: nlohmann writes these as JSON requires.
      *out += v.dump();
  }
}

}  // namespace

Result<Json> jsonParse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      const std::size_t end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    return Error("json: " + what);
  }
}

Result<Json> jsonParseFirst(std::string_view text) {
  if (trimSpace(text).empty()) return Error("EOF");
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> builder(result, false);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, false)) {
      return jsonParse(text).error();  // the same text, for the message
    }
  } catch (const Json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return result;
}

std::string jsonEncode(const Json& value, int indent) {
  std::string out;
  encode(value, indent, 0, &out);
  return out;
}

JsonOut& JsonOut::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  *out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

void JsonOut::newline(std::size_t depth) {
  out_->push_back('\n');
  out_->append(depth * static_cast<std::size_t>(indent_), ' ');
}

void JsonOut::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  if (nonEmpty_.back()) out_->push_back(',');
  nonEmpty_.back() = true;
  if (indent_ > 0) newline(nonEmpty_.size());
}

JsonOut& JsonOut::open(char bracket) {
  beforeValue();
  out_->push_back(bracket);
  nonEmpty_.push_back(false);
  return *this;
}

JsonOut& JsonOut::close(char bracket) {
  const bool any = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (any && indent_ > 0) newline(nonEmpty_.size());
  out_->push_back(bracket);
  return *this;
}

JsonOut& JsonOut::value(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonOut& JsonOut::value(bool b) {
  beforeValue();
  *out_ += b ? "true" : "false";
  return *this;
}

JsonOut& JsonOut::value(std::int64_t v) {
  beforeValue();
  *out_ += std::to_string(v);
  return *this;
}

JsonOut& JsonOut::value(std::uint64_t v) {
  beforeValue();
  *out_ += std::to_string(v);
  return *this;
}

JsonOut& JsonOut::null() {
  beforeValue();
  *out_ += "null";
  return *this;
}

Error jsonTypeError(const Json& got, std::string_view want, const std::string& path) {
  return Error("json: cannot unmarshal " + kindOf(got) + " into " + (path.empty() ? "value" : path) +
               " of type " + std::string(want));
}

Error layObject(const Json& j, const std::string& path, const std::vector<JsonField>& fields) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return jsonTypeError(j, "object", path);
  Error first;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const JsonField* target = nullptr;
    for (const JsonField& f : fields) {
      if (f.Key == it.key()) {
        target = &f;
        break;
      }
      if (target == nullptr && sameKey(f.Key, it.key())) target = &f;
    }
    if (target == nullptr) continue;
    const std::string memberPath = path.empty() ? std::string(target->Key) : path + "." + std::string(target->Key);
    Error err = target->Lay(it.value(), memberPath);
    if (err && !first) first = std::move(err);
  }
  return first;
}
