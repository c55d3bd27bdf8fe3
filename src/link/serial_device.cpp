/*
 * Gathers facts about a serial device path without opening it, using stat, access and group
 * membership plus the Dev, Proc and Sys trees named by DeviceRoots. inspectSerialDevice first
 * resolves the path to Node. It then finds a by-id alias for that node and records the node's
 * permissions and group. Last it calls findHolders and findLatency, which both work from Node, so
 * Node must be set before them. Each helper returns an empty string or list when a call fails, and
 * the matching fact then keeps its default.
 */
#include "link/serial_device.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  // An empty result means realpath failed; inspectSerialDevice then keeps the path as given.
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so the string is built from the returned length; an error
  // (-1) or 0 gives an empty string.
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Entries come in readdir order, unsorted.
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

std::string firstLine(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

bool memberOf(gid_t gid) {
  // The effective group is checked apart from the supplementary list that getgroups returns.
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // The second call may return fewer groups than the first counted, so the loop runs to `got`; a
  // failure (-1) runs it zero times.
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

// The pseudo-terminal number of a node under <Dev>/pts, or -1.
int ptsNumber(const std::string& node, const DeviceRoots& roots) {
  const std::string prefix = roots.Dev + "/pts/";
  // A starts-with test. With Dev "/dev": "/dev/pts/3" gives 3, while "/dev/pts/" and
  // "/dev/pts/ptmx" give -1.
  if (node.rfind(prefix, 0) != 0) return -1;
  const std::string rest = node.substr(prefix.size());
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(rest.c_str());
}

// True when the process holds the master end of pseudo-terminal `pts`: the
// kernel names that end /dev/ptmx and tells its number in the descriptor's
// "tty-index" line.
bool holdsMaster(const std::string& procDir, int pts) {
  for (const std::string& fd : entries(procDir + "/fd")) {
    const std::string target = linkTarget(procDir + "/fd/" + fd);
    if (target != "/dev/ptmx" && target != "/dev/pts/ptmx") continue;
    std::ifstream in(procDir + "/fdinfo/" + fd);
    std::string line;
    while (std::getline(in, line)) {
      // atoi reads the number after the 10-character "tty-index:" prefix and skips the whitespace
      // before it.
      if (line.rfind("tty-index:", 0) == 0 && std::atoi(line.c_str() + 10) == pts) return true;
    }
  }
  return false;
}

void findHolders(DeviceFacts& f, const DeviceRoots& roots) {
  const std::string self = std::to_string(::getpid());
  const int pts = ptsNumber(f.Node, roots);
  for (const std::string& pid : entries(roots.Proc)) {
    // Only all-digit entries are process directories; this process itself is never listed.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string dir = roots.Proc + "/" + pid;
    bool holds = false;
    for (const std::string& fd : entries(dir + "/fd")) {
      // An exact string match between the fd link and the resolved Node.
      if (linkTarget(dir + "/fd/" + fd) == f.Node) {
        holds = true;
        break;
      }
    }
    // The master check runs only when Node is a pseudo-terminal (pts >= 0).
    if (!holds || (pts >= 0 && holdsMaster(dir, pts))) continue;
    f.Holders.push_back(DeviceHolder{std::atoi(pid.c_str()), firstLine(dir + "/comm")});
  }
}

// USB serial converters that have a latency timer show it beside the port:
// <Sys>/class/tty/NAME/device/latency_timer.
void findLatency(DeviceFacts& f, const DeviceRoots& roots) {
  const std::size_t slash = f.Node.rfind('/');
  // Keeps the last path component, e.g. "/dev/ttyUSB0" gives "ttyUSB0".
  const std::string name = f.Node.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string file = roots.Sys + "/class/tty/" + name + "/device/latency_timer";
  const std::string text = firstLine(file);
  // A missing or non-numeric file leaves LatencyMs unset and LatencyFile empty.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return;
  f.LatencyMs = std::atoi(text.c_str());
  f.LatencyFile = file;
}

}  // namespace

DeviceFacts inspectSerialDevice(const std::string& path, const DeviceRoots& roots) {
  DeviceFacts f;
  struct stat st {};
  // An empty or unstattable path returns every fact at its default, with Exists false.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return f;
  f.Exists = true;
  f.Node = resolved(path);
  if (f.Node.empty()) f.Node = path;
  const std::string byId = roots.Dev + "/serial/by-id";
  for (const std::string& name : entries(byId)) {
    // The first by-id link whose target resolves to Node wins.
    if (resolved(byId + "/" + name) == f.Node) {
      f.ById = byId + "/" + name;
      break;
    }
  }
  f.MayOpen = ::access(path.c_str(), R_OK | W_OK) == 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, e.g. crw-rw----
  // gives 0660.
  f.Mode = st.st_mode & 07777;
  if (const group* g = ::getgrgid(st.st_gid)) {
    f.Group = g->gr_name;
  } else {
    f.Group = std::to_string(st.st_gid);
  }
  f.InGroup = memberOf(st.st_gid);
  findHolders(f, roots);
  findLatency(f, roots);
  return f;
}
