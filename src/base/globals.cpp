/*
 * Defines the process-wide values with their defaults and fills KEY from the environment. The
 * version and the development flag take build definitions when these are given, else the defaults
 * below.
 */
#include "base/globals.h"

#include <cstdlib>
#include <fstream>

#ifndef TORVENIX_VERSION
#define TORVENIX_VERSION "v0.24"
#endif
#ifndef TORVENIX_DEVELOP
#define TORVENIX_DEVELOP 1
#endif

std::string Version = TORVENIX_VERSION;
std::string ConfigFilename = "config.json";
std::string LogFilename = "torvenix.log";
bool DEVELOP = TORVENIX_DEVELOP;
std::optional<std::string> KEY;

const std::string CopyrightEncoded =
    "PGRpdiBjbGFzcz0iZm9vdGVyIHRleHQtY2VudGVyIHRleHQtbXV0ZWQgc21hbGwgcHktMiI+VG9ydmVuaXggIyN2ZXJzaW9u"
    "IyMgJm1kYXNoOyDQvdCw0YHRgtGA0L7QudC60LAg0L/RgNC10L7QsdGA0LDQt9C+0LLQsNGC0LXQu9C10Lkg0YfQsNGB0YLQ"
    "vtGC0YsgTUVSQVZJTiDQv9C+IE1vZGJ1cyBSVFUuPGJyPiZjb3B5OyBNRVJBVklOLCDQstGB0LUg0L/RgNCw0LLQsCDQt9Cw"
    "0YnQuNGJ0LXQvdGLLiA8YSBocmVmPSJodHRwczovL21lcmF2aW4uZXhhbXBsZS8iIHRhcmdldD0iX2JsYW5rIiByZWw9Im5v"
    "b3BlbmVyIj5tZXJhdmluLmV4YW1wbGU8L2E+PC9kaXY+";

// An unset or empty variable counts as absent, so an empty TORVENIX_KEY falls through to the file,
// and a set TORVENIX_KEY wins over the file.
void loadKeySetting() {
  if (const char* key = std::getenv(kKeyVariable); key != nullptr && *key != '\0') {
    KEY = key;
    return;
  }
  const char* path = std::getenv(kKeyFileVariable);
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened, or whose first line is empty, leaves KEY absent; a trailing
  // carriage return is cut so CRLF files give the same key.
  if (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) KEY = line;
  }
}
