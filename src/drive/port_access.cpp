/*
 * Gathers the facts about a serial port path and about the running process, then turns them into
 * doctor checks with advice in Russian. inspectPortAccess fills a PortAccess from stat, realpath,
 * access and the process's group list. nodeCheck and accessCheck read only that struct, so any
 * case can be built by hand. nodeCheck decides whether the path is a device at all. accessCheck
 * chooses its remedy from the mode bits, the node's group and the groups the user is in.
 */
#include "drive/port_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Four octal digits, so that the special bits show when they are set: mode 0660 gives "0660" and
// 02775 gives "2775".
std::string octal(unsigned mode) {
  char b[16];
  std::snprintf(b, sizeof b, "%04o", mode);
  return b;
}

std::string groupName(gid_t gid) {
  if (const group* g = ::getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

std::string userName(uid_t uid) {
  if (const passwd* p = ::getpwuid(uid)) return p->pw_name;
  return std::to_string(uid);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

constexpr const char* kPortList = "ls /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id";

// Only the package's service account is called a service; any other account is called a user.
std::string who(const PortAccess& a) {
  return (a.User == kServiceUser ? "служба " : "пользователь ") + a.User;
}

// How the program's user comes into a group: a person joins it and logs in
// again; the service, which has no login, gets it from its unit, where a
// drop-in's SupplementaryGroups= adds to the groups already there.
std::string joinAdvice(const PortAccess& a, const std::string& group) {
  // The service has no login to repeat, so it is told to use a systemd drop-in and a restart
  // instead of usermod.
  if (a.User == kServiceUser) {
    return "добавьте группу " + group + " службе " + kServiceUser + ": sudo systemctl edit " + kServiceUser +
           ", в разделе [Service] строка SupplementaryGroups=" + group + ", затем sudo systemctl restart " +
           kServiceUser;
  }
  return "добавьте пользователя " + a.User + " в группу " + group + ": sudo usermod -aG " + group + " " + a.User +
         ", затем войдите в систему заново";
}

}  // namespace

// The effective group comes first. The supplementary groups follow, with duplicates dropped by
// name, so a primary group that also appears in the supplementary list is listed once.
PortAccess inspectPortAccess(const std::string& path) {
  PortAccess a;
  a.User = userName(::geteuid());
  a.Groups.push_back(groupName(::getegid()));
  // The first call asks only for the count. If it fails (-1), the vector is empty and no group is
  // added.
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> gids(static_cast<std::size_t>(std::max(n, 0)));
  const int got = n > 0 ? ::getgroups(n, gids.data()) : 0;
  for (int i = 0; i < got; ++i) {
    const std::string name = groupName(gids[static_cast<std::size_t>(i)]);
    if (!contains(a.Groups, name)) a.Groups.push_back(name);
  }
  struct stat rule {};
  // This is checked before the path, so the advice about the rule is right even when the port is
  // missing.
  a.RuleInstalled = ::stat(kUdevRuleFile, &rule) == 0;

  struct stat st {};
  // An empty path or any stat failure leaves Kind at kMissing, with only the process facts filled
  // in.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return a;
  a.Kind = S_ISCHR(st.st_mode) ? NodeKind::kDevice
           : S_ISDIR(st.st_mode) ? NodeKind::kDirectory
           : S_ISREG(st.st_mode) ? NodeKind::kFile
                                 : NodeKind::kOther;
  char buf[PATH_MAX];
  // Links such as /dev/serial/by-id entries resolve to the real node. If that fails, the path is
  // kept as given.
  a.Node = ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
  // Keeps the setuid, setgid and sticky bits with the permission bits and drops the file-type
  // bits.
  a.Mode = st.st_mode & 07777;
  a.Owner = userName(st.st_uid);
  a.Group = groupName(st.st_gid);
  // The kernel decides here instead of the bits alone, so the owner bits, access lists and
  // security modules all count.
  a.MayOpen = ::access(path.c_str(), R_OK | W_OK) == 0;
  return a;
}

DoctorCheck nodeCheck(const std::string& port, const PortAccess& a) {
  const char* name = "Устройство";
  const std::string choose = "укажите в настройках соединения порт адаптера (список портов: " + std::string(kPortList) + ")";
  switch (a.Kind) {
    case NodeKind::kMissing:
      return {name, CheckLevel::kFail, "устройство " + port + " не найдено",
              "проверьте, что адаптер подключён (список портов: " + std::string(kPortList) +
                  "), и укажите верный порт в настройках соединения"};
    case NodeKind::kDirectory:
      return {name, CheckLevel::kFail, port + " — каталог, а не устройство", choose};
    case NodeKind::kFile:
      return {name, CheckLevel::kFail, port + " — обычный файл, а не устройство", choose};
    case NodeKind::kOther:
      return {name, CheckLevel::kFail, port + " — не устройство последовательного порта", choose};
    case NodeKind::kDevice:
      break;
  }
  // For example, a by-id link to /dev/ttyUSB0 shows the tty in parentheses; a plain tty path shows
  // nothing more.
  return {name, CheckLevel::kOk, "устройство " + port + " есть" + (a.Node != port ? " (" + a.Node + ")" : std::string()),
          ""};
}

DoctorCheck accessCheck(const PortAccess& a) {
  const char* name = "Права доступа";
  const std::string rights = "владелец " + a.Owner + ", группа " + a.Group + ", права " + octal(a.Mode);
  if (a.MayOpen) return {name, CheckLevel::kOk, "доступ на чтение и запись есть (" + rights + ")", ""};
  const std::string text = "нет доступа на чтение и запись (" + rights + ")";
  // Both group bits are needed: 0660 passes, while 0640 fails for lack of write.
  const bool groupMay = (a.Mode & 060) == 060;
  // The root group is the system's own: nobody is put in it for a port.
  if (groupMay && a.Group != "root") {
    // When the group may read and write but the user is not in it, joining that group is the whole
    // remedy.
    if (!contains(a.Groups, a.Group)) {
      return {name, CheckLevel::kFail, text,
              "права " + octal(a.Mode) + " дают читать и писать группе " + a.Group + ", в которой " + who(a) +
                  " не состоит; " + joinAdvice(a, a.Group)};
    }
    // The owner's bits go before the group's, and an access list or a
    // security module may refuse what the bits allow.
    return {name, CheckLevel::kFail, text,
            "группа " + a.Group + ", в которой " + who(a) + " состоит," +
                " может читать и писать, но доступа всё же нет: проверьте права владельца и списки доступа (ls -l " +
                a.Node + "; getfacl " + a.Node + ")"};
  }
  const std::string serial = kSerialGroup;
  // From here on, joining the node's group cannot help. Either the mode withholds group read and
  // write, or the group is root.
  std::string remedy = groupMay ? "права " + octal(a.Mode) + " дают читать и писать лишь владельцу " + a.Owner +
                                      " и системной группе root, в которую пользователей не добавляют; "
                                : "права " + octal(a.Mode) + " не дают группе " + a.Group +
                                      " читать и писать, и вступление в неё не поможет; ";
  const std::string rule = "отдаёт порты адаптеров FTDI, CH340 и CP210x группе " + serial + " с правами 0660";
  if (a.RuleInstalled) {
    remedy += std::string("правило udev ") + kUdevRuleFile + " " + rule +
              ": переподключите адаптер; для адаптера другого чипа скопируйте правило в /etc/udev/rules.d/, впишите "
              "в копию idVendor адаптера (udevadm info -a -n " + a.Node +
              " | grep idVendor), затем sudo udevadm control --reload-rules и переподключите адаптер";
  } else {
    remedy += std::string("пакет torvenix ставит правило udev ") + kUdevRuleFile + ", которое " + rule +
              ": установите пакет или положите это правило в /etc/udev/rules.d/, затем переподключите адаптер";
  }
  remedy += "; на один раз, до переподключения адаптера: sudo chgrp " + serial + " " + a.Node + " && sudo chmod 0660 " +
            a.Node;
  // Joining dialout is added only when the program is not already in it, since the rule or chgrp
  // hands the port to that group.
  if (!contains(a.Groups, serial)) remedy += "; кроме того, " + joinAdvice(a, serial);
  return {name, CheckLevel::kFail, text, remedy};
}
