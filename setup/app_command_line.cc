/*
 * Ties the desktop application's option names to the fields of one Values struct by registering a
 * pointer to each field with the CommandLine base. Those pointers lead into the object's own
 * values_, so copying is written by hand: the values and the base's record are carried over, the
 * pointers are not.
 */
#include "setup/app_command_line.h"

namespace Wickstart {

AppCommandLine::AppCommandLine() { RegisterAll(); }

// Starts from a fresh base and registers again, so the names lead to this object's fields and not
// to those of other.
AppCommandLine::AppCommandLine(const AppCommandLine& other) : CommandLine(), values_(other.values_) {
  RegisterAll();
  CopyRecordFrom(other);
}

// Needs no new registration, since the fields are assigned in place and keep their addresses.
AppCommandLine& AppCommandLine::operator=(const AppCommandLine& other) {
  if (this != &other) {
    values_ = other.values_;
    CopyRecordFrom(other);
  }
  return *this;
}

void AppCommandLine::RegisterAll() {
  Values& v = values_;
  Register("gamepath", &v.gamepath);
  Register("game", &v.game);
  Register("installlocale", &v.installlocale);
  Register("installregion", &v.installregion);
  Register("majorinstallver", &v.majorinstallver);
  Register("diskinstall", &v.diskinstall);
  Register("encrypted", &v.encrypted);
  Register("install", &v.install);
  Register("torrentinstall", &v.torrentinstall);
  Register("runonstartup", &v.runonstartup);
  Register("setlanguage", &v.setlanguage);
  Register("setregion", &v.setregion);
  Register("tomepath", &v.tomepath);
  Register("detected-country", &v.detected_country);
  Register("detected-region", &v.detected_region);
}

}  // namespace Wickstart
