// The program's one JSON layer, over nlohmann-json.
//
// Reading lays a JSON object over a record that already holds values: absent
// members leave fields alone, member names match keys without regard to
// letter case, unknown members are ignored, objects merge into maps, arrays
// replace lists, null resets a map or list and leaves anything else alone, and
// a member of the wrong type is skipped and reported once the rest of the
// object has been applied.
//
// Writing puts record members in declaration order and map keys in ascending
// byte order, escapes "<", ">" and "&" as \u003c \u003e \u0026, and turns
// bytes that are not UTF-8 into U+FFFD instead of failing.
#pragma once

#include <concepts>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in a text that is read.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses a JSON text in time linear in its length. Text that is not valid
// JSON, or nests deeper than kMaxJsonDepth, is an error "json: ...". A member
// name given twice in one object keeps its first place and its last value.
Result<Json> jsonParse(std::string_view text);

// Parses the first JSON value of a text and ignores what follows it, the way
// a request body is read. An empty body is the error "EOF".
Result<Json> jsonParseFirst(std::string_view text);

// The value as JSON text: compact when indent is 0, otherwise every member
// and element on its own line, each level indented by `indent` spaces.
std::string jsonEncode(const Json& value, int indent = 0);

// The error for a JSON value of the wrong kind at `path`.
Error jsonTypeError(const Json& got, std::string_view want, const std::string& path);

// One member of a record: its JSON key and how to lay a value over it.
struct JsonField {
  std::string_view Key;
  std::function<Error(const Json& value, const std::string& path)> Lay;
};

// Lays a JSON object over the fields of a record. Null changes nothing; any
// other value that is not an object is an error. Returns the first error met.
Error layObject(const Json& j, const std::string& path, const std::vector<JsonField>& fields);

// ---- laying values over fields of the common kinds ----

inline Error decode(const Json& v, std::string& out, const std::string& path) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return jsonTypeError(v, "string", path);
  out = v.get<std::string>();
  return Error();
}

inline Error decode(const Json& v, bool& out, const std::string& path) {
  if (v.is_null()) return Error();
  if (!v.is_boolean()) return jsonTypeError(v, "bool", path);
  out = v.get<bool>();
  return Error();
}

template <std::integral T>
  requires(!std::same_as<T, bool>)
Error decode(const Json& v, T& out, const std::string& path) {
  if (v.is_null()) return Error();
  constexpr std::string_view kName = std::is_signed_v<T> ? "int" : "uint";
  const std::string want = std::string(kName) + std::to_string(sizeof(T) * 8);
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return jsonTypeError(v, want, path);
    out = static_cast<T>(u);
    return Error();
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return jsonTypeError(v, want, path);
    }
    out = static_cast<T>(i);
    return Error();
  }
  return jsonTypeError(v, want, path);
}

// A list member replaces the whole list; null empties it.
template <class T>
Error decode(const Json& v, std::vector<T>& out, const std::string& path) {
  if (v.is_null()) {
    out.clear();
    return Error();
  }
  if (!v.is_array()) return jsonTypeError(v, "array", path);
  std::vector<T> fresh(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (Error err = decode(v[i], fresh[i], path + "[" + std::to_string(i) + "]")) return err;
  }
  out = std::move(fresh);
  return Error();
}

// Map keys come from JSON member names: text as it is, integers in decimal.
inline Error decodeKey(const std::string& name, std::string& key, const std::string&) {
  key = name;
  return Error();
}

template <std::integral K>
Error decodeKey(const std::string& name, K& key, const std::string& path) {
  const IntParse p = parseDecimal(name, 64);
  if (p.Status != IntParse::kOk || p.Value < static_cast<std::int64_t>(std::numeric_limits<K>::min()) ||
      p.Value > static_cast<std::int64_t>(std::numeric_limits<K>::max())) {
    return Error("json: cannot unmarshal number " + name + " into " + path + " of type map key");
  }
  key = static_cast<K>(p.Value);
  return Error();
}

// An object member merges into the map; each entry's value is read afresh.
template <class K, class V>
Error decode(const Json& v, std::map<K, V>& out, const std::string& path) {
  if (v.is_null()) {
    out.clear();
    return Error();
  }
  if (!v.is_object()) return jsonTypeError(v, "object", path);
  std::map<K, V> merged = out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    K key{};
    if (Error err = decodeKey(it.key(), key, path)) return err;
    V value{};
    if (decode(it.value(), value, path)) {
      // The member's own path, built only for the message: a map may hold
      // millions of entries.
      return decode(it.value(), value, path + "." + it.key());
    }
    // Files are written with their keys in order: then each goes in at the end.
    merged.insert_or_assign(merged.end(), std::move(key), std::move(value));
  }
  out = std::move(merged);
  return Error();
}

// An absent map or list: null makes it absent, anything else creates it first.
template <class T>
Error decode(const Json& v, std::optional<T>& out, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return Error();
  }
  T value = out.value_or(T{});
  if (Error err = decode(v, value, path)) return err;
  out = std::move(value);
  return Error();
}

template <class T>
JsonField field(std::string_view key, T& target) {
  return JsonField{key, [&target](const Json& v, const std::string& path) { return decode(v, target, path); }};
}

// ---- writing JSON straight into text ----

// Writes JSON text into a string in the form jsonEncode gives, without
// building a tree first: compact when indent is 0, otherwise every member and
// element on its own line. Used where answers are large or frequent.
class JsonOut {
 public:
  explicit JsonOut(std::string* out, int indent = 0) : out_(out), indent_(indent) {}

  JsonOut& beginObject() { return open('{'); }
  JsonOut& endObject() { return close('}'); }
  JsonOut& beginArray() { return open('['); }
  JsonOut& endArray() { return close(']'); }
  // A member's key; the next value written is its value.
  JsonOut& key(std::string_view k);
  JsonOut& value(std::string_view s);
  JsonOut& value(const std::string& s) { return value(std::string_view(s)); }
  JsonOut& value(const char* s) { return value(std::string_view(s)); }
  JsonOut& value(bool b);
  JsonOut& value(std::int64_t v);
  JsonOut& value(std::uint64_t v);
  JsonOut& value(std::int32_t v) { return value(static_cast<std::int64_t>(v)); }
  JsonOut& value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonOut& value(std::uint16_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonOut& value(std::uint8_t v) { return value(static_cast<std::uint64_t>(v)); }
  JsonOut& null();

 private:
  JsonOut& open(char bracket);
  JsonOut& close(char bracket);
  void beforeValue();
  void newline(std::size_t depth);

  std::string* out_;
  int indent_;
  std::vector<bool> nonEmpty_;  // per open level: something written in it
  bool afterKey_ = false;
};

// Appends a JSON string literal with the writer's escapes.
void appendJsonString(std::string* out, std::string_view s);

inline void write(JsonOut& o, const std::string& s) { o.value(s); }
inline void write(JsonOut& o, bool b) { o.value(b); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void write(JsonOut& o, T v) {
  o.value(v);
}
template <class T>
void write(JsonOut& o, const std::vector<T>& list) {
  o.beginArray();
  for (const T& e : list) write(o, e);
  o.endArray();
}
template <class V>
void write(JsonOut& o, const std::map<std::string, V>& m) {
  o.beginObject();
  for (const auto& [k, v] : m) {
    o.key(k);
    write(o, v);
  }
  o.endObject();
}
template <class T>
void write(JsonOut& o, const std::optional<T>& v) {
  if (v) {
    write(o, *v);
  } else {
    o.null();
  }
}

// ---- values to JSON ----

inline Json toJson(const std::string& s) { return Json(s); }
inline Json toJson(bool b) { return Json(b); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Json toJson(T v) {
  return Json(v);
}

template <class T>
Json toJson(const std::vector<T>& list) {
  Json a = Json::array();
  for (const T& e : list) a.push_back(toJson(e));
  return a;
}

template <class V>
Json toJson(const std::map<std::string, V>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = toJson(v);
  return o;
}

// Integer keys are written as decimal member names, sorted as text.
template <std::integral K, class V>
Json toJson(const std::map<K, V>& m) {
  std::map<std::string, const V*> byName;
  for (const auto& [k, v] : m) byName[std::to_string(k)] = &v;
  Json o = Json::object();
  for (const auto& [k, v] : byName) o[k] = toJson(*v);
  return o;
}

template <class T>
Json toJson(const std::optional<T>& v) {
  return v ? toJson(*v) : Json(nullptr);
}
