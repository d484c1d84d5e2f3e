/*
 * Keeps the option values as typed fields in a plain struct and ties them to their names through
 * the CommandLine base. Callers read the fields with values().
 */
#pragma once

// The option set handed to the desktop application when it is launched.

#include <string>

#include "setup/command_line.h"

namespace Wickstart {

class AppCommandLine final : public CommandLine {
 public:
  struct Values {
    std::string gamepath;
    std::string game;
    std::string installlocale;
    std::string installregion;
    std::string majorinstallver;
    bool diskinstall = false;
    bool encrypted = false;
    bool install = false;
    bool torrentinstall = false;
    std::string runonstartup;
    std::string setlanguage;
    std::string setregion;
    std::string tomepath;
    std::string detected_country;
    std::string detected_region;
  };

  AppCommandLine();
  AppCommandLine(const AppCommandLine& other);
  AppCommandLine& operator=(const AppCommandLine& other);

  const Values& values() const { return values_; }

 private:
  // Each constructor must call it, because a new object has no name bound to its fields yet.
  void RegisterAll();

  // The base holds pointers into this member, so it must not be replaced by something that moves
  // its fields.
  Values values_;
};

}  // namespace Wickstart
