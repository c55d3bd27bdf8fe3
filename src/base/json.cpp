/*
 * Reads and writes JSON on top of nlohmann's library. Parsing feeds the library's event reader
 * into TreeBuilder, which fills a Json tree and turns the library's failures into Error texts
 * beginning "json: ". Writing takes two paths that share appendJsonString for escaping: jsonEncode
 * walks a finished tree, while JsonOut emits values one call at a time and keeps, for each open
 * container, whether a comma is due. layObject matches an object's keys to a list of fields,
 * letter case aside, and each field lays its own value under a dotted path.
 */
#include "base/json.h"

#include <array>
#include <cstdio>
#include <unordered_map>

namespace {

// Names a value's kind for type-error texts; numbers carry their own text, so the error reads
// "number 5" rather than "number".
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

}  // namespace

void appendJsonString(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // Bytes that go out as they are, so that long texts are copied in runs.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    // Printable ASCII less the quote, the backslash and the three HTML-significant characters;
    // control bytes and anything from 0x80 up stop the run here.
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
      // Longer sequences are decoded in full; a zero length (no valid UTF-8) or U+2028/U+2029 ends
      // the run so the code below escapes it.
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
    // A byte that starts no valid sequence is replaced on its own, and decoding resumes at the
    // very next byte.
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

// Writes v as JSON, putting each nesting level on new lines indented by indent spaces when indent
// is positive, and everything on one line otherwise. Empty containers stay "[]" and "{}" even when
// indenting. Object members come out in the object's own iteration order.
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

namespace {

// Builds the tree from the reader's events. An object's members are
// gathered apart and moved into it once it is complete: the library's own
// builder searched the object for every member it added (n² steps for n
// members) and copied every name each time the object grew. A name given
// twice is resolved the way that builder resolves it: the first place, the
// last value.
class TreeBuilder {
 public:
  explicit TreeBuilder(Json* root) : root_(root) {}

  // Handlers the library's reader calls in document order; returning false stops the parse, and
  // only open (through start_array and start_object) and parse_error ever do.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_array(std::size_t) { return open(Json::array()); }
  // Members of the new object collect in their own list, not in the object, until end_object moves
  // them in.
  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    gathered_.emplace_back();
    return true;
  }
  // The member starts as null and member_ points at it, so the next value or container lands
  // there. Growing gathered_ moves each list's buffer without moving its elements, so pointers
  // into an outer object's list stay valid.
  bool key(std::string& name) {
    Members& members = gathered_.back();
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }
  // Collapses repeated names, then moves the members in reading order into the object through the
  // underlying container, skipping the object's own search for an existing name. Example:
  // {"a":1,"b":2,"a":3} ends as {"a":3,"b":2}.
  bool end_object() {
    Members& members = gathered_.back();
    dropRepeatedNames(members);
    auto& object = open_.back()->get_ref<Json::object_t&>();
    object.reserve(members.size());
    for (auto& [name, value] : members) object.Container::emplace_back(std::move(name), std::move(value));
    gathered_.pop_back();
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  // Keeps the library's message for parse() and stops the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = libraryError(e);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  using Members = std::vector<std::pair<std::string, Json>>;

  // Where the next value goes. A container gains no element while a child
  // of it is open, so the pointers in open_ stay valid.
  Json* slot() {
    // Before any container opens, the single top-level value goes to the root.
    if (open_.empty()) return root_;
    Json& parent = *open_.back();
    // An array gets a fresh null element per value; an object gets the member that key() added
    // last.
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.emplace_back();
      return &elements.back();
    }
    return member_;
  }

  template <class V>
  bool put(V&& v) {
    *slot() = std::forward<V>(v);
    return true;
  }

  // Puts an empty container in the next slot and makes it the innermost open one. Refuses once
  // kMaxJsonDepth containers are open, so overly nested text fails with an error.
  bool open(Json empty) {
    if (open_.size() >= kMaxJsonDepth) {
      error_ = "json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    Json* s = slot();
    *s = std::move(empty);
    open_.push_back(s);
    return true;
  }

  // Keeps one member per name, in expected time linear in the member count.
  static void dropRepeatedNames(Members& members) {
    const std::size_t n = members.size();
    if (n < 2) return;
    std::vector<bool> dropped;
    // Moves the later value onto the first member of that name and marks the later one dropped;
    // the marks are only allocated once a repeat turns up.
    const auto drop = [&](std::size_t first, std::size_t again) {
      members[first].second = std::move(members[again].second);
      if (dropped.empty()) dropped.resize(n);
      dropped[again] = true;
    };
    // For up to 16 members a pairwise scan is cheaper than a table. Later repeats are marked
    // dropped, so the first earlier match found is always the member that keeps the name.
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if ((dropped.empty() || !dropped[j]) && members[j].first == members[i].first) {
            drop(j, i);
            break;
          }
        }
      }
    } else {
      // Open addressing over member indices; a slot holds index + 1.
      std::size_t size = 32;
      while (size < 2 * n) size *= 2;
      std::vector<std::uint32_t> table(size, 0);
      const std::hash<std::string_view> hash;
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& name = members[i].first;
        // Linear probing: an empty slot records the name's first index, and a slot holding the
        // same name means this member repeats it. A repeat is never entered, so a slot always
        // names the member that keeps the name.
        for (std::size_t at = hash(name) & (size - 1);; at = (at + 1) & (size - 1)) {
          if (table[at] == 0) {
            table[at] = static_cast<std::uint32_t>(i + 1);
            break;
          }
          if (members[table[at] - 1].first == name) {
            drop(table[at] - 1, i);
            break;
          }
        }
      }
    }
    if (dropped.empty()) return;
    // Compacts the survivors in place, keeping their order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!dropped[i]) {
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
      }
    }
    members.resize(kept);
  }

  // Gives the library's message behind the same "json: " prefix as this file's other errors.
  static std::string libraryError(const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      const std::size_t end = what.find("] ");
      if (end != std::string::npos) what.erase(0, end + 2);
    }
    return "json: " + what;
  }

  Json* root_;
  std::vector<Json*> open_;         // the containers being filled, outermost first
  std::vector<Members> gathered_;   // the members of the open objects, outermost first
  Json* member_ = nullptr;          // the value of the object member named last
  std::string error_;
};

// whole says whether text after the first value is an error (true) or left unread (false). A
// refusal without a kept message still gets a text, and an exception the library throws becomes an
// Error as well.
Result<Json> parse(std::string_view text, bool whole) {
  Json result;
  TreeBuilder builder(&result);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, whole)) {
      return Error(builder.error().empty() ? std::string("json: invalid text") : builder.error());
    }
  } catch (const Json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return result;
}

}  // namespace

Result<Json> jsonParse(std::string_view text) { return parse(text, true); }

// Text that is empty or blank gives the error "EOF" rather than a parse failure; anything after
// the first value is ignored.
Result<Json> jsonParseFirst(std::string_view text) {
  if (trimSpace(text).empty()) return Error("EOF");
  return parse(text, false);
}

std::string jsonEncode(const Json& value, int indent) {
  std::string out;
  encode(value, indent, 0, &out);
  return out;
}

// Sets afterKey_ so that the member's value, which must come next, adds neither a comma nor a line
// break.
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

// nonEmpty_ holds one flag per open container. At top level nothing precedes a value; inside a
// container a comma comes first once it holds something, then, when indenting, a new line one
// level deeper than the container's own. Example: open('['), value(1), value(2) writes "[1,2" in
// compact form.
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

// Must be paired with close; the fresh flag is false, so the container's first value gets no
// comma.
JsonOut& JsonOut::open(char bracket) {
  beforeValue();
  out_->push_back(bracket);
  nonEmpty_.push_back(false);
  return *this;
}

// Must match an earlier open. An empty container closes on the same line, as "[]"; a filled one,
// when indenting, puts its bracket on a new line at the container's own depth.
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

// Texts read like "json: cannot unmarshal string into a.b of type number"; with an empty path the
// target is called "value".
Error jsonTypeError(const Json& got, std::string_view want, const std::string& path) {
  return Error("json: cannot unmarshal " + kindOf(got) + " into " + (path.empty() ? "value" : path) +
               " of type " + std::string(want));
}

// A null leaves every field untouched, and any other non-object is a type error. Each key is
// matched to a field with ASCII letter case folded, and keys with no field are skipped. Every
// matching member is laid even after one fails, and the first error is returned; two keys
// differing only in case lay the same field twice, in the object's order.
Error layObject(const Json& j, const std::string& path, const std::vector<JsonField>& fields) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return jsonTypeError(j, "object", path);
  // The record's keys indexed by their folded form: one look-up per member,
  // whatever the number of fields. A key spelt exactly as the member wins
  // over one that differs in letter case only.
  std::unordered_map<std::string, std::vector<const JsonField*>> byFolded;
  byFolded.reserve(fields.size());
  for (const JsonField& f : fields) byFolded[toLowerAscii(f.Key)].push_back(&f);
  Error first;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto found = byFolded.find(toLowerAscii(it.key()));
    if (found == byFolded.end()) continue;
    // With no exact spelling among the fields, the one listed first takes the key.
    const JsonField* target = found->second.front();
    for (const JsonField* f : found->second) {
      if (f->Key == it.key()) target = f;
    }
    // Names join with dots: field "Port" under path "Mb" gives "Mb.Port".
    const std::string memberPath = path.empty() ? std::string(target->Key) : path + "." + std::string(target->Key);
    Error err = target->Lay(it.value(), memberPath);
    if (err && !first) first = std::move(err);
  }
  return first;
}
