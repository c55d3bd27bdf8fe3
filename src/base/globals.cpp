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
std::mutex mu;

void loadKeySetting() {
  if (const char* key = std::getenv(kKeyVariable); key != nullptr && *key != '\0') {
    KEY = key;
    return;
  }
  const char* path = std::getenv(kKeyFileVariable);
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path);
  std::string line;
  if (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) KEY = line;
  }
}
