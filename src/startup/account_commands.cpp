/*
 * Runs the command-line account commands on the web section of Config: listing accounts, or adding
 * or deleting one. A change is first applied by applyAccountChange to a scratch WebConfig, then
 * swapped into Config and saved. The old list is put back if saving fails. Mu is held only while
 * copying or swapping the lists, never while a password is read or the file is saved.
 */
#include "startup/account_commands.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/file_io.h"
#include "base/table_text.h"
#include "base/text.h"
#include "config/config.h"

namespace {

// One line from `fd`, read a byte at a time so that nothing after it is
// taken from a pipe another reader may want.
Result<std::string> readLine(int fd) {
  std::string line;
  while (true) {
    char ch = 0;
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("чтение пароля: " + errnoText(errno));
    // End of input also ends the line, so empty input yields an empty string, which
    // readNewPassword then refuses.
    if (n == 0 || ch == '\n') break;
    // No password is that long; a file given by mistake ends here.
    if (line.size() >= 4096) return Error("пароль длиннее 4096 байт");
    line += ch;
  }
  // Drops one trailing carriage return left by CRLF input.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A line typed at the terminal without echo; the echo comes back whatever
// the read gives.
Result<std::string> readHidden(int fd, const char* prompt) {
  const std::string p = prompt;
  // The prompt goes to standard error, leaving standard output for the command's result.
  [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, p.data(), p.size());
  termios saved{};
  const bool haveTerm = ::tcgetattr(fd, &saved) == 0;
  if (haveTerm) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo is off, but ECHONL still echoes the newline so the cursor moves on.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  Result<std::string> line = readLine(fd);
  // The saved mode is put back whether or not the read succeeded.
  if (haveTerm) ::tcsetattr(fd, TCSAFLUSH, &saved);
  return line;
}

}  // namespace

bool accountCommandAsked(const Flags& f) { return !f.UserAdd.empty() || !f.UserDel.empty() || f.Users; }

Result<std::string> readNewPassword(int fd) {
  std::string password;
  if (::isatty(fd)) {
    Result<std::string> first = readHidden(fd, "Пароль: ");
    if (!first) return first.error();
    Result<std::string> again = readHidden(fd, "Пароль ещё раз: ");
    if (!again) return again.error();
    if (*first != *again) return Error("пароли не совпадают");
    password = *first;
  } else {
    Result<std::string> line = readLine(fd);
    if (!line) return line.error();
    password = *line;
  }
  if (password.empty()) return Error("пустой пароль не годится");
  return password;
}

Error runAccountCommand(Config& c, const Flags& f, const std::string& filename, std::string* out) {
  std::vector<WebAccount> users;
  std::string legacy;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    users = c.Web.Users;
    legacy = c.Web.User;
  }
  if (f.Users) {
    std::vector<std::vector<std::string>> rows = {{"ИМЯ", "РОЛЬ"}};
    if (!legacy.empty()) rows.push_back({legacy, "admin (web.user)"});
    for (const WebAccount& a : users) rows.push_back({a.Name, a.Role});
    *out = rows.size() == 1 ? "учётных записей нет: панель открыта без входа\n" : alignedTable(rows);
    return Error();
  }

  AccountChange change;
  if (!f.UserAdd.empty()) {
    if (Error err = checkAccountName(f.UserAdd)) return err;
    if (f.Role.empty()) return Error("для -useradd нужна роль: -role viewer, operator, engineer или admin");
    // Refused before the password is asked for.
    if (f.UserAdd == legacy) return Error("имя " + goQuote(f.UserAdd) + " занято учётной записью web.user");
    if (!parseRole(f.Role)) {
      return Error("неизвестная роль -role " + goQuote(f.Role) + " (допустимы viewer, operator, engineer, admin)");
    }
    Result<std::string> password = readNewPassword(STDIN_FILENO);
    if (!password) return password.error();
    // The last field is false for an addition and true for a deletion.
    change = {f.UserAdd, f.Role, *password, false};
  } else {
    // Any other case deletes f.UserDel; no password is asked for.
    change = {f.UserDel, "", "", true};
  }
  WebConfig web;
  web.User = legacy;
  web.Users = users;
  // Config is still untouched here, so a refused change needs no undo.
  Result<std::string> done = applyAccountChange(web, change);
  if (!done) return done.error();
  users = std::move(web.Users);

  std::vector<WebAccount> before;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // The previous list is kept so that a failed save can restore it.
    before = std::move(c.Web.Users);
    c.Web.Users = users;
  }
  if (Error err = saveConfig(&c, filename)) {
    std::lock_guard<std::mutex> lock(c.Mu);
    // Rolls back the swap, so the record matches the file that was not written.
    c.Web.Users = std::move(before);
    return err;
  }
  *out = *done + "\n";
  return Error();
}
