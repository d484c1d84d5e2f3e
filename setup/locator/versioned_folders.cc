/*
 * Finds the newest versioned copy of a program, such as Agent.3200/Agent.exe beside Agent.exe.
 * FindVersionedAppFolder splits the path into folder and program name and enumerates that folder;
 * VisitEntry filters each entry by kind, executable and build number and keeps the best in the
 * shared Walk. If the wanted kinds yield nothing, a second pass accepts every kind.
 */
#include "setup/locator/versioned_folders.h"

#include <charconv>
#include <vector>

#include "base/file/file.h"
#include "base/strings/string_util.h"

namespace Wickstart {
namespace {

// Compared with a strict less-than, so the longest accepted path has 258 characters.
constexpr size_t kMaxExecutablePath = 259;

bool IsWordCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool AllOf(const std::string& text, bool (*test)(char)) {
  for (char c : text) {
    if (!test(c)) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && Halvorn::String::EqualNoCaseN(text.c_str(), prefix.c_str(), prefix.size());
}

struct Walk {
  std::string folder;  // with its trailing separator
  std::string program_name;
  int32_t mask = 0;
  VersionedAppFolder best;
};

// Returns true even for entries it rejects, so that the enumeration goes on to the end and the
// highest build wins whatever the order. Of two equal builds the first one seen stays.
bool VisitEntry(const char* /*directory*/, const char* name, void* user, bool is_folder) {
  auto* walk = static_cast<Walk*>(user);
  if (!is_folder) return true;
  const std::string entry = name;
  const int32_t kind = AppFolderKindOf(entry, walk->program_name);
  if ((kind & walk->mask) == 0) return true;
  const std::string candidate = walk->folder + entry + "/" + walk->program_name + ".exe";
  if (Halvorn::File::Exists(candidate.c_str()) != 1) return true;
  int32_t build = 0;
  // The kind test ignores case but this one does not, so a folder "agent.3200" for the program
  // "Agent" is dropped here.
  if (!ParseVersionedFolderName(entry, walk->program_name, &build)) return true;
  if (build > walk->best.build && candidate.size() < kMaxExecutablePath) {
    walk->best.build = build;
    walk->best.executable = candidate;
  }
  return true;
}

}  // namespace

int32_t AppFolderKindOf(const std::string& folder_name, const std::string& program_name) {
  // The longer prefixes must be tried first, because "Agent.beta.3300" also begins with "Agent."
  // and would otherwise count as retail.
  if (StartsWithNoCase(folder_name, program_name + ".beta.")) return kAppFolderBeta;
  if (StartsWithNoCase(folder_name, program_name + ".ptr.")) return kAppFolderPtr;
  if (StartsWithNoCase(folder_name, program_name + ".")) return kAppFolderRetail;
  return 0;
}

// "Agent.3200" gives 3200, "Agent.beta.3300" gives 3300 and "Agent." gives 0, since the digits may
// be missing. On failure the output is left untouched.
bool ParseVersionedFolderName(const std::string& folder_name, const std::string& program_name, int32_t* build) {
  // The form "^<name>\.(?:\w+\.)?(\d*)$", the name taken literally and matched with case.
  if (folder_name.size() <= program_name.size() || folder_name.compare(0, program_name.size(), program_name) != 0 ||
      folder_name[program_name.size()] != '.') {
    return false;
  }
  const std::string rest = folder_name.substr(program_name.size() + 1);
  std::string digits;
  const size_t dot = rest.find('.');
  if (AllOf(rest, IsDigit)) {
    digits = rest;
  } else if (dot != std::string::npos && dot > 0 && AllOf(rest.substr(0, dot), IsWordCharacter) &&
             AllOf(rest.substr(dot + 1), IsDigit)) {
    digits = rest.substr(dot + 1);
  } else {
    return false;
  }
  int32_t value = 0;
  if (!digits.empty()) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits that overflow 32 bits, such as 99999999999, reject the folder instead of wrapping
    // round.
    if (error != std::errc() || end != digits.data() + digits.size()) return false;
  }
  *build = value;
  return true;
}

VersionedAppFolder FindVersionedAppFolder(const std::string& executable_path, int32_t kind_mask) {
  Walk walk;
  const size_t slash = executable_path.find_last_of("/\\");
  walk.folder = slash == std::string::npos ? std::string() : executable_path.substr(0, slash + 1);
  const std::string file_name = slash == std::string::npos ? executable_path : executable_path.substr(slash + 1);
  const size_t dot = file_name.find_last_of('.');
  walk.program_name = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  // A mask of zero would match no folder, so it is taken to mean retail.
  walk.mask = kind_mask == 0 ? kAppFolderRetail : kind_mask;
  const char* folder = walk.folder.empty() ? "." : walk.folder.c_str();
  Halvorn::File::EnumerateDirectory(folder, &walk, &VisitEntry, 0);
  // A build still below zero means that no folder was accepted. The second pass is skipped when
  // the first already took every kind.
  if (walk.best.build < 0 && walk.mask != kAppFolderAny) {
    walk.mask = kAppFolderAny;
    Halvorn::File::EnumerateDirectory(folder, &walk, &VisitEntry, 0);
  }
  return walk.best;
}

}  // namespace Wickstart
