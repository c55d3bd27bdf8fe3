// Access to data files: the built-in data set or the external data directory,
// with the decipher step for enciphered catalogues.
#include "base/file_io.h"
#include "base/globals.h"
#include "base/log.h"
#include "config/coder.h"
#include "config/config.h"

// Fails, naming both the key variable and the key-file variable, when KEY is unset; otherwise
// hands the data to coder::Decrypt with that key.
Result<std::string> decode(std::string_view data) {
  if (!KEY) {
    return Error(std::string("не задан ключ расшифровки файлов данных: укажите его в переменной окружения ") +
                 kKeyVariable + " или имя файла с ним в " + kKeyFileVariable);
  }
  return coder::Decrypt(*KEY, data);
}

Result<std::string> Config::readFile(std::string_view filename) const {
  std::string content;
  std::string shownName(filename);
  bool found = false;
  // The built-in set is tried first unless UseExtData; a name it lacks falls through to the disk.
  if (DataBox != nullptr && !UseExtData) {
    if (Result<std::string_view> r = DataBox->read(filename)) {
      content.assign(*r);
      found = true;
    }
  }
  if (!found) {
    std::string path(filename);
    // Relative names other than ConfigFilename go under the external directory: "m.csv" with "ext"
    // becomes "./ext/m.csv".
    if (!ExternalDataDir.empty() && !filename.empty() && filename[0] != '/' && filename != ConfigFilename) {
      path = "./" + ExternalDataDir + "/" + std::string(filename);
    }
    logPrint("загрузка внешнего файла:", path);
    Result<std::string> r = readWholeFile(path);
    if (!r) return r.error();
    content = std::move(*r);
    shownName = path;
  }
  // With DEVELOP on, the content is returned without the decipher step.
  if (DEVELOP) return content;
  logPrint("декодирование файла:", shownName);
  return decode(content);
}
