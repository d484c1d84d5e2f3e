/*
 * Binds option names to the fields of an object's own Values record by handing their addresses to
 * the base class, and provides the one set that the whole process shares.
 */
#include "setup/installer_command_line.h"

namespace Wickstart {

InstallerCommandLine::InstallerCommandLine() { RegisterAll(); }

// The base is default-constructed rather than copied, because copied bindings would still point
// into the other object. Registering this object's fields comes first, then the source's record is
// taken over.
InstallerCommandLine::InstallerCommandLine(const InstallerCommandLine& other) : CommandLine(), values_(other.values_) {
  RegisterAll();
  CopyRecordFrom(other);
}

InstallerCommandLine& InstallerCommandLine::operator=(const InstallerCommandLine& other) {
  if (this != &other) {
    values_ = other.values_;  // the formatters keep pointing at this object's own values
    CopyRecordFrom(other);
  }
  return *this;
}

void InstallerCommandLine::RegisterAll() {
  Values& v = values_;
  Register("agentdir", &v.agentdir);
  Register("agenterror", &v.agenterror);
  Register("tslndir", &v.tslndir);
  Register("clientdir", &v.clientdir);
  Register("crashdelay", &v.crashdelay);
  Register("error", &v.error);
  Register("forceupdate", &v.forceupdate);
  Register("game", &v.game);
  Register("gamepath", &v.gamepath);
  Register("lang", &v.locale);
  Register("patchurl", &v.patchurl);
  Register("setupdir", &v.setupdir);
  Register("selectlang", &v.selectlang);
  Register("transport", &v.transport);
  Register("cmdver", &v.cmdver);
  Register("elevated", &v.elevated);
  Register("locale", &v.locale);
  Register("mediadir", &v.mediadir);
  Register("metadata", &v.metadata);
  Register("mode", &v.mode);
  Register("processpath", &v.processpath);
  Register("region", &v.region);
  Register("session", &v.session);
  Register("tomepath", &v.tomepath);
  Register("installpath", &v.installpath);
}

InstallerCommandLine& GetInstallerCommandLine() {
  // Built on the first call, which C++ makes thread-safe; later changes to the set are not locked
  // here.
  static InstallerCommandLine options;
  return options;
}

}  // namespace Wickstart
