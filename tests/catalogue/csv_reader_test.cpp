/*
 * Tests CsvReader on text held in memory with a chosen separator byte: readAll returns every
 * record or the first error, and next returns one record at a time with a status. The cases fix
 * lenient quoting, and LF, CR LF and a final CR as line ends. They also fix that blank lines
 * outside quotes are skipped, that fields are not trimmed, and that a record whose field count
 * differs from earlier records is an error.
 */
#include "catalogue/csv_reader.h"

#include <gtest/gtest.h>

namespace {

using Rows = std::vector<std::vector<std::string>>;

}  // namespace

// Inside quotes a CR LF becomes a single line feed, while blank lines are kept. A quote left open
// runs to the end of the text.
TEST(CsvReaderTest, ReadsRecordsWithLenientQuotes) {
  const struct {
    std::string name, in;
    Rows want;
  } cases[] = {
      {"plain", "a;b\nc;d\n", {{"a", "b"}, {"c", "d"}}},
      {"no final line feed", "a;b\nc;d", {{"a", "b"}, {"c", "d"}}},
      {"CRLF", "a;b\r\nc;d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"CR before the end", "a;b\nc;d\r", {{"a", "b"}, {"c", "d"}}},
      {"lone CR inside a field", "a\rb;c\n", {{"a\rb", "c"}}},
      {"blank lines skipped", "\na;b\n\n\r\nc;d\n\n", {{"a", "b"}, {"c", "d"}}},
      {"no trimming", " a ; b\t\n", {{" a ", " b\t"}}},
      {"trailing separator", "a;b;\nc;d;\n", {{"a", "b", ""}, {"c", "d", ""}}},
      {"empty fields", ";;\n", {{"", "", ""}}},
      {"quoted separator", "\"a;b\";c\n", {{"a;b", "c"}}},
      {"doubled quote", "\"say \"\"hi\"\"\";x\n", {{"say \"hi\"", "x"}}},
      {"quote inside unquoted field", "ab\"c;d\"\n", {{"ab\"c", "d\""}}},
      {"quote then letter inside quoted field", "\"a\"b\";c\n", {{"a\"b", "c"}}},
      {"multi-line field", "\"0: one\n1: two\r\n2: three\";x\n", {{"0: one\n1: two\n2: three", "x"}}},
      {"blank line inside quotes kept", "\"a\n\nb\";c\n", {{"a\n\nb", "c"}}},
      {"quoted field open at end", "x;\"abc\ndef\n", {{"x", "abc\ndef\n"}}},
      {"quoted field open at end, no line feed", "x;\"abc", {{"x", "abc"}}},
      {"quoted empty", "\"\";\"\"\n", {{"", ""}}},
      {"Cyrillic", "PА.01;Частота\n", {{"PА.01", "Частота"}}},
  };
  for (const auto& c : cases) {
    CsvReader reader(c.in, ';');
    Result<Rows> rows = reader.readAll();
    ASSERT_TRUE(rows) << c.name << ": " << rows.error().text();
    EXPECT_EQ(*rows, c.want) << c.name;
  }
}

TEST(CsvReaderTest, EndAndFieldCountErrors) {
  // Empty text and text made only of blank lines both end at once, with kEnd and the error text
  // "EOF".
  CsvReader empty("", ';');
  CsvReader::Read r = empty.next();
  EXPECT_EQ(r.What, CsvReader::Status::kEnd);
  EXPECT_EQ(r.Err.text(), "EOF");

  CsvReader blank("\n\n", ';');
  EXPECT_EQ(blank.next().Err.text(), "EOF");

  // Line numbers count physical lines, multi-line fields and blank lines too.
  CsvReader bad("a;b\n\"x\ny\";z\n\nc;d;e\n", ';');
  EXPECT_EQ(bad.next().What, CsvReader::Status::kRecord);
  EXPECT_EQ(bad.next().What, CsvReader::Status::kRecord);
  r = bad.next();
  EXPECT_EQ(r.What, CsvReader::Status::kFieldCount);
  EXPECT_EQ(r.Err.text(), "record on line 5: wrong number of fields");

  CsvReader whole("a;b\nc\n", ';');
  EXPECT_EQ(whole.readAll().error().text(), "record on line 2: wrong number of fields");

  // A double quote cannot be the separator.
  CsvReader quote("a\n", '"');
  EXPECT_EQ(quote.next().What, CsvReader::Status::kBadSeparator);
}

TEST(CsvReaderTest, OtherSeparatorsSplitOnlyOnTheirOwnByte) {
  // With ';' as separator, commas are ordinary bytes, so each line is a single field.
  CsvReader comma("Code,Address,Value\nP1,1,5\n", ';');
  EXPECT_EQ(*comma.readAll(), (Rows{{"Code,Address,Value"}, {"P1,1,5"}}));
  CsvReader tab("a\tb\n", '\t');
  EXPECT_EQ(*tab.readAll(), (Rows{{"a", "b"}}));
}
