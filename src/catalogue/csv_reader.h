// The one CSV reader of the program, for parameter tables and register-table
// files alike.
//
// Records end at a line feed (a carriage return before it is dropped) and
// blank lines are skipped. A field that begins with a double quote is quoted:
// it ends at a quote followed by the separator or the end of the line, two
// quotes inside stand for one, and line breaks inside belong to the field.
// Quotes are taken leniently: a quote inside an unquoted field, or a quote
// inside a quoted field followed by anything else, is kept as a character,
// and a quoted field still open at the end of the input ends there. Fields are
// never trimmed. The first record fixes how many fields every record has.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A field as the program writes it, readable by the reader above: quoted
// when it is exactly "\.", holds the separator, a quote, CR or LF, or begins
// with white space.
std::string csvField(std::string_view field, char separator);

class CsvReader {
 public:
  CsvReader(std::string_view data, char separator) : data_(data), sep_(separator) {}

  enum class Status {
    kRecord,      // a record was read
    kEnd,         // no more records: the error text is "EOF"
    kFieldCount,  // a record was read, but its field count differs from the first one's
    kBadSeparator,
  };
  struct Read {
    Status What = Status::kEnd;
    std::vector<std::string> Fields;
    Error Err;  // set for every status but kRecord
  };

  Read next();

  // Reads every remaining record; any failure but the end fails the whole.
  Result<std::vector<std::vector<std::string>>> readAll();

 private:
  // The next physical line with its line feed (none at the very end), CRLF
  // turned into LF; false at the end of the input.
  bool readLine(std::string_view* line);

  std::string_view data_;
  std::size_t pos_ = 0;
  char sep_;
  int line_ = 0;
  int fieldsPerRecord_ = 0;
  std::string crlfLine_;  // holds a line whose CRLF was normalised
};
