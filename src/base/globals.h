// Process-wide values, set by the entry point before anything else runs.
#pragma once

#include <optional>
#include <string>

extern std::string Version;         // release version, given at build time
extern std::string ConfigFilename;  // "config.json" unless "-config" names another
extern std::string LogFilename;     // "torvenix.log" unless "-log" names another
extern bool DEVELOP;                // data files are plain text; off: they are deciphered

// Pass phrase of enciphered data files: a setting of the installation, never
// part of the program. Absent when the installation gives none.
extern std::optional<std::string> KEY;

// Where KEY comes from, for the error that says it is missing.
inline constexpr const char* kKeyVariable = "TORVENIX_KEY";
inline constexpr const char* kKeyFileVariable = "TORVENIX_KEY_FILE";

// Reads KEY from the environment: TORVENIX_KEY itself, or else the first line
// of the file that TORVENIX_KEY_FILE names.
void loadKeySetting();

// The page footer, an HTML fragment in base64; its "##version##" marker
// takes Version.
extern const std::string CopyrightEncoded;
