#pragma once

// The program's own option set, filled once at start-up from the process's command line.

#include <cstdint>
#include <string>

#include "setup/command_line.h"

namespace Wickstart {

class InstallerCommandLine final : public CommandLine {
 public:
  // The command-line version this program hands to the programs it relaunches ("cmdver").
  static constexpr int32_t kCommandLineVersion = 2;

  struct Values {
    std::string agentdir;
    int32_t agenterror = 0;
    std::string tslndir;
    std::string clientdir;
    int32_t crashdelay = 0;
    int32_t error = 0;
    bool forceupdate = false;
    std::string game;
    std::string gamepath;
    std::string patchurl;
    std::string setupdir;
    bool selectlang = false;
    int32_t transport = 2;
    int32_t cmdver = 0;
    bool elevated = false;
    std::string locale;  // "lang" and "locale" both write here
    std::string mediadir;
    std::string metadata;
    std::string mode;
    std::string processpath;
    std::string region;
    std::string session;
    std::string tomepath;
    std::string installpath;
  };

  InstallerCommandLine();
  InstallerCommandLine(const InstallerCommandLine& other);
  InstallerCommandLine& operator=(const InstallerCommandLine& other);

  const Values& values() const { return values_; }

 private:
  void RegisterAll();

  Values values_;
};

// The process-wide option set.
InstallerCommandLine& GetInstallerCommandLine();

}  // namespace Wickstart
