/*
 * Fills a crash reporter configuration and installs it, once this program's path and its four
 * version numbers have been read. Both reads come before the reporter is touched, so a false
 * answer leaves it as it was. InitErrorReporterConfig runs before the fields are set, so it cannot
 * overwrite them, and the reporter path is looked up before the install.
 */
#include "setup/logging/crash_report_identity.h"

#include <cstdio>

#include "base/debug/error_reporter.h"
#include "base/process/process.h"
#include "base/strings/string_util.h"
#include "base/util/small_utils.h"

namespace Wickstart {

bool SetCrashReportIdentity(const std::string& reporter_folder, uint32_t build) {
  char program[260];
  if (!Halvorn::System::GetModulePath(program, sizeof program)) return false;
  DottedVersion version;
  // A part below zero counts as an unreadable version, so the text below never shows a minus sign.
  if (!ReadFileVersion(program, &version) || version.major < 0 || version.minor < 0 || version.build < 0 ||
      version.revision < 0) {
    return false;
  }
  Halvorn::Debug::ErrorReporterConfig config;
  Halvorn::Debug::InitErrorReporterConfig(&config, kCrashApplicationNumber, build);
  config.project_id = kCrashProjectId;
  // The last number comes from the file version, not from the build argument.
  std::snprintf(config.build_text, sizeof config.build_text, "Wickstart %d.%d.%d.%d", version.major, version.minor,
                version.build, version.revision);
  Halvorn::String::Copy(config.priority, "None", sizeof config.priority);
  Halvorn::String::Copy(config.platform, "All PC", sizeof config.platform);
  Halvorn::String::Copy(config.module, "Wickstart", sizeof config.module);
  Halvorn::String::Copy(config.application, "Wickstart", sizeof config.application);
  Halvorn::Debug::RecordThreadEntryPoints();
  const char* names[] = {"HalvornError.exe", "../HalvornError.exe"};
  // The 2 is the length of the list and has to change with it.
  Halvorn::Debug::FindFirstExistingFile(names, 2, reporter_folder.c_str(), config.reporter_path);
  Halvorn::Debug::InstallErrorReporter(config);
  return true;
}

}  // namespace Wickstart
