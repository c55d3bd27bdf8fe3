/*
 * Splits CSV text held in a string view into records of string fields, and quotes fields for
 * writing. next checks the separator and skips blank lines through readLine. It then walks the
 * line field by field, pulling more physical lines through readLine while a quoted field is open,
 * and readAll calls next until the end. readLine advances pos_ and line_ and may point the
 * returned view into crlfLine_, so a view is only read before the next readLine call.
 * fieldsPerRecord_ is set by the first record and checked for every later one.
 */
#include "catalogue/csv_reader.h"

#include "base/text.h"

namespace {

// True when what is left of the line is nothing or its line feed alone.
bool atLineEnd(std::string_view rest) { return rest.empty() || rest == "\n"; }

}  // namespace

bool CsvReader::readLine(std::string_view* line) {
  if (pos_ >= data_.size()) return false;
  const std::size_t nl = data_.find('\n', pos_);
  std::string_view l;
  if (nl == std::string_view::npos) {
    l = data_.substr(pos_);
    pos_ = data_.size();
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);  // a CR before the end is dropped too
  } else {
    l = data_.substr(pos_, nl + 1 - pos_);
    pos_ = nl + 1;
  }
  ++line_;
  // A line ending in CR LF is copied into crlfLine_ without that pair and with an LF appended, so
  // callers only ever see LF endings.
  if (l.size() >= 2 && l[l.size() - 2] == '\r') {
    crlfLine_.assign(l.substr(0, l.size() - 2));
    crlfLine_ += '\n';
    l = crlfLine_;
  }
  *line = l;
  return true;
}

CsvReader::Read CsvReader::next() {
  Read r;
  // The separator is checked on every call, so a bad one yields kBadSeparator each time and
  // readAll stops at once.
  if (sep_ == '"' || sep_ == '\r' || sep_ == '\n' || static_cast<unsigned char>(sep_) >= 0x80) {
    r.What = Status::kBadSeparator;
    r.Err = Error("csv: invalid field or comment delimiter");
    return r;
  }
  std::string_view line;
  while (true) {
    if (!readLine(&line)) {
      r.Err = Error("EOF");
      return r;
    }
    if (!atLineEnd(line)) break;  // skip blank lines
  }
  // Saved before a quoted field can pull in more lines, so the field-count error names the line
  // where the record starts.
  const int recordLine = line_;

  std::string field;
  while (true) {
    if (line.empty() || line[0] != '"') {
      const std::size_t i = line.find(sep_);
      std::string_view f = line.substr(0, i);
      // Only the record's last field carries the line feed: for "a,b\n" the fields are "a" and
      // "b".
      if (i == std::string_view::npos && !f.empty() && f.back() == '\n') f.remove_suffix(1);
      r.Fields.emplace_back(f);
      if (i == std::string_view::npos) break;
      line.remove_prefix(i + 1);
      continue;
    }
    // A quoted field, which may run over several lines.
    line.remove_prefix(1);
    field.clear();
    bool fieldDone = false, recordDone = false;
    while (!fieldDone) {
      const std::size_t q = line.find('"');
      if (q != std::string_view::npos) {
        field.append(line.substr(0, q));
        line.remove_prefix(q + 1);
        // For "x""y",z the doubled quote adds one quote, giving x"y; the separator then ends the
        // field and z is read unquoted.
        if (!line.empty() && line[0] == '"') {
          field += '"';
          line.remove_prefix(1);
        } else if (!line.empty() && line[0] == sep_) {
          line.remove_prefix(1);
          fieldDone = true;
        } else if (atLineEnd(line)) {
          fieldDone = recordDone = true;
        } else {
          field += '"';  // a bare quote stays a character
        }
      } else if (!line.empty()) {
        field.append(line);
        // An empty view after the last line sends the loop to the branch that ends the field at
        // the end of the input.
        if (!readLine(&line)) line = std::string_view();
      } else {
        fieldDone = recordDone = true;  // the input ended inside the quotes
      }
    }
    r.Fields.push_back(field);
    if (recordDone) break;
  }

  // The zero check means the first record read sets the count.
  if (fieldsPerRecord_ == 0) fieldsPerRecord_ = static_cast<int>(r.Fields.size());
  if (static_cast<int>(r.Fields.size()) != fieldsPerRecord_) {
    r.What = Status::kFieldCount;
    r.Err = Error("record on line " + std::to_string(recordLine) + ": wrong number of fields");
    return r;
  }
  r.What = Status::kRecord;
  return r;
}

Result<std::vector<std::vector<std::string>>> CsvReader::readAll() {
  std::vector<std::vector<std::string>> rows;
  while (true) {
    Read r = next();
    if (r.What == Status::kEnd) return rows;
    if (r.What != Status::kRecord) return r.Err;
    rows.push_back(std::move(r.Fields));
  }
}

namespace {

bool startsWithSpace(std::string_view s) {
  char32_t cp;
  // A first byte that is not valid UTF-8 decodes to length 0 and counts as not white space.
  const std::size_t n = s.empty() ? 0 : utf8Decode(s, 0, &cp);
  return n > 0 && trimSpace(s.substr(0, n)).empty();
}

}  // namespace

std::string csvField(std::string_view field, char separator) {
  // An empty field is never quoted.
  const bool quote = !field.empty() && (field == "\\." || field.find_first_of(std::string{separator, '"', '\r', '\n'}) !=
                                                               std::string_view::npos ||
                                        startsWithSpace(field));
  if (!quote) return std::string(field);
  std::string out = "\"";
  for (char ch : field) {
    // Quotes are doubled: a"b is written as "a""b".
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}
