/*
 * Writes and reads the semicolon-separated register-table file. exportParamsCSV builds the whole
 * text under Config::Mu, then hands it to a TextSink outside the lock; saveParamsCSV supplies a
 * sink that writes to a file descriptor. On the reading side, convParamsCSV drops the header and
 * returns the rows after it, and loadRegsCSV feeds it a whole file. parseRegisterSet adds strict
 * checks (size, UTF-8, exact header) before the same conversion, and loadRegisterSet checks the
 * file size before reading.
 */
#include "tables/register_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/file_io.h"
#include "base/log.h"
#include "base/text.h"
#include "catalogue/csv_reader.h"
#include "catalogue/param.h"
#include "config/config.h"

namespace {

constexpr char kSeparator = ';';

// Codes compared the way the exclusion list is written: no points, any case.
std::string exportKey(std::string_view code) {
  // Example: "P0.01" becomes "p001". The same folding is applied to the exclusion list and to each
  // code, so the two compare alike.
  std::string out;
  for (char ch : code) {
    if (ch != '.') out += ch;
  }
  return toLowerUtf8(out);
}

}  // namespace

std::string unreadRowsText(const std::vector<std::string>& codes) {
  const auto n = static_cast<std::int64_t>(codes.size());
  // pluralRu and pluralCount pick the verb and noun forms that agree with n, so 1, 3 and 5 codes
  // each read correctly; the codes follow, joined with commas.
  return std::string("в файл не ") + pluralRu(n, "записан ", "записаны ", "записано ") +
         pluralCount(n, "параметр", "параметра", "параметров") + " без прочитанного из ПЧ значения: " +
         joinStrings(codes, ", ");
}

Error exportParamsCSV(Config& c, const TextSink& out, bool isLimit, std::vector<std::string>* unread,
                      const ExportedTable* other) {
  std::string text;
  std::vector<std::string> left;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // The header line reads HeadersParams at cCode, cAddress and cValue; the size is checked
    // against cValue before any of them is read.
    if (c.HeadersParams.size() <= static_cast<std::size_t>(cValue)) {
      return Error("пустой список заголовков в конфигурации");
    }
    const std::vector<Param>& table = other ? other->Rows : c.Params;
    if (table.empty()) return Error("пустая таблица параметров");
    const std::string excluded = exportKey(other ? other->Excluded : c.ExclExportParams.ExcludeParams);
    const auto line = [&](std::string_view code, std::string_view address, std::string_view value) {
      text += csvField(code, kSeparator) + kSeparator + csvField(address, kSeparator) + kSeparator +
              csvField(value, kSeparator) + '\n';
    };
    line(c.HeadersParams[cCode], c.HeadersParams[cAddress], c.HeadersParams[cValue]);
    for (const Param& p : table) {
      // A substring test on the whole list, as the lists are written to be read.
      if (isLimit && excluded.find(exportKey(p.Code)) != std::string::npos) continue;
      // A backup imported back writes every value it holds into the drive:
      // a value the drive was not seen to hold must not be one of them.
      if (!p.Known_) {
        // Codes are collected rather than logged one by one, so the log gets a single line after
        // the lock is released.
        left.push_back(p.Code);
        continue;
      }
      line(p.Code, std::to_string(p.Address), std::to_string(p.Value));
    }
  }
  // Logging and the sink both run after Mu is released, so a slow file or client does not hold the
  // table lock.
  if (!left.empty()) logPrint(unreadRowsText(left));
  // Assigned even when nothing was left out, so the caller's vector ends up empty rather than
  // keeping older codes.
  if (unread != nullptr) *unread = left;
  if (Error err = out(text)) {
    Error wrapped("ошибка записи CSV: " + err.text());
    logPrint(wrapped);
    return wrapped;
  }
  return Error();
}

Error saveParamsCSV(Config& c, const std::string& filename, std::vector<std::string>* unread) {
  logPrint("экспорт параметров в файл:", filename);
  // O_TRUNC empties an existing file before the export runs, so an export that fails on an empty
  // table still leaves the file created and empty; 0666 is reduced by the process umask.
  const int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error(pathError("open", filename, errno));
  Error err = exportParamsCSV(
      c,
      [&](std::string_view text) {
        // write may take only part of the text or be interrupted by a signal: the loop drops what
        // was written and retries on EINTR until all of it is out.
        while (!text.empty()) {
          const ssize_t n = ::write(fd, text.data(), text.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return Error(pathError("write", filename, errno));
          text.remove_prefix(static_cast<std::size_t>(n));
        }
        return Error();
      },
      false, unread);
  // The descriptor is closed on every path; a close failure is reported only when the export
  // itself succeeded, so the first error is the one returned.
  if (::close(fd) != 0 && !err) err = Error(pathError("close", filename, errno));
  return err;
}

Result<Rows> convParamsCSV(std::string_view text) {
  CsvReader reader(text, kSeparator);
  // The first record is the header and is dropped; when that first read yields no record, its
  // error is returned instead of rows.
  if (CsvReader::Read header = reader.next(); header.What != CsvReader::Status::kRecord) return header.Err;
  return reader.readAll();
}

Result<Rows> loadRegsCSV(const std::string& filename) {
  Result<std::string> text = readWholeFile(filename);
  if (!text) return text.error();
  return convParamsCSV(*text);
}

Result<Rows> parseRegisterSet(std::string_view text) {
  // The size is checked before decoding, so the UTF-8 scan below runs over at most
  // kMaxRegisterSetBytes.
  if (text.size() > kMaxRegisterSetBytes) return Error("файл больше 8 МиБ: это не таблица регистров");
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t n = utf8Decode(text, i, &cp);
    // A zero-length decode marks invalid UTF-8. A NUL code point is refused too, because UTF-16
    // text of ASCII characters is full of zero bytes.
    if (n == 0 || cp == 0) return Error("файл не является текстом в UTF-8: это не таблица регистров");
    i += n;
  }
  // Without a line feed, the whole text is taken as the header.
  const std::size_t eol = text.find('\n');
  std::string_view header = text.substr(0, eol);
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  if (header.substr(0, 3) == "\xEF\xBB\xBF") header.remove_prefix(3);  // a byte-order mark some editors add
  if (header != "Code;Address;Value") {
    return Error("в файле нет заголовка Code;Address;Value: это не таблица регистров");
  }
  return convParamsCSV(text);
}

Result<Rows> loadRegisterSet(const std::string& filename) {
  struct stat st{};
  // stat runs first so an oversized file is refused without being loaded. parseRegisterSet checks
  // the size again on the text actually read.
  if (::stat(filename.c_str(), &st) != 0) return Error(pathError("open", filename, errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRegisterSetBytes) {
    return Error("файл больше 8 МиБ: это не таблица регистров");
  }
  Result<std::string> text = readWholeFile(filename);
  if (!text) return text.error();
  return parseRegisterSet(*text);
}
