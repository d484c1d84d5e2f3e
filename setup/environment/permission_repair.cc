#include "setup/environment/permission_repair.h"

#include "base/file/file.h"
#include "base/security/security.h"
#include "base/strings/path.h"
#include "base/strings/string_util.h"
#include "setup/environment/environment_checks.h"
#include "setup/error_codes.h"
#include "setup/main_log.h"

namespace Wickstart {
namespace {

constexpr int kKindFile = 1;
constexpr int kKindFolder = 2;

struct WalkContext {
  int32_t depth = 0;
  bool elevated = false;
  bool all_repaired = true;
  const SkipFilter* skip = nullptr;
};

// Repairs one entry's access; answers whether a repair was needed and succeeded.
bool RepairAccess(WalkContext& context, const std::string& path, bool folder) {
  if (!context.elevated && Halvorn::Security::HasFullAccess(path.c_str())) return false;
  const char* kind = folder ? "folder" : "file";
  if (Halvorn::Security::RepairFileAccess(path.c_str()) && Halvorn::Security::HasFullAccess(path.c_str())) {
    MainLog(2, std::string("Successfully repaired the ") + kind + " permissions of '" + path + "'");
    return true;
  }
  MainLog(4, std::string("Failed to fix the ") + kind + " permissions of '" + path + "'");
  context.all_repaired = false;
  return false;
}

void ClearReadOnly(WalkContext& context, const std::string& path) {
  Halvorn::File::FileInfo info;
  if (!Halvorn::File::GetFileInfo(path.c_str(), &info)) {
    MainLog(4, "Failed to get the file info of '" + path + "'");
    return;
  }
  if ((info.attributes & Halvorn::File::kAttrReadOnly) == 0) return;
  if (Halvorn::File::ResetAttributes(path.c_str())) {
    MainLog(2, "Successfully set the file attributes of '" + path + "'");
  } else {
    MainLog(4, "Failed to set the file attributes of '" + path + "'");
    context.all_repaired = false;
  }
}

void Visit(WalkContext& context, const std::string& path, const std::string& name, bool folder);

bool VisitChild(const char* directory, const char* name, void* user, bool is_folder) {
  auto* context = static_cast<WalkContext*>(user);
  char joined[1024];
  if (Halvorn::String::JoinPath(joined, sizeof joined, directory, name) == nullptr) {
    MainLog(4, std::string("Path too long to check: ") + directory + "/" + name);
    context->all_repaired = false;
    return true;
  }
  Visit(*context, joined, name, is_folder);
  return true;
}

void Visit(WalkContext& context, const std::string& path, const std::string& name, bool folder) {
  if (!folder && (*context.skip)(name)) return;
  // Entries that vanished, or turned into the other kind, since they were listed are left alone.
  if (Halvorn::File::Exists(path.c_str()) != (folder ? kKindFolder : kKindFile)) return;
  if (!folder) {
    RepairAccess(context, path, false);
    ClearReadOnly(context, path);
    return;
  }
  const bool repaired = RepairAccess(context, path, true);
  if (context.depth == 0 && !repaired) return;
  const int32_t saved = context.depth;
  if (repaired) {
    context.depth = -1;
  } else if (context.depth != -1) {
    --context.depth;
  }
  Halvorn::File::EnumerateDirectory(path.c_str(), &context, &VisitChild, 0);
  context.depth = saved;
}

}  // namespace

bool SkipDefaultFiles(const std::string& name) {
  const char* extension = Halvorn::String::ExtensionPart(name.c_str(), 1);
  return Halvorn::String::EqualNoCase(extension, "DS_Store") || Halvorn::String::EqualNoCase(extension, "log");
}

bool RepairPermissionsTree(const std::string& path, int32_t depth, bool elevated, const SkipFilter& skip) {
  WalkContext context;
  context.depth = depth;
  context.elevated = elevated;
  context.skip = &skip;
  const bool folder = Halvorn::File::Exists(path.c_str()) == kKindFolder;
  Visit(context, path, Halvorn::String::FileNamePart(path.c_str()), folder);
  return context.all_repaired;
}

bool RepairPathPermissions(const std::string& path, int32_t depth, bool elevated) {
  if (RepairPermissionsTree(path, depth, elevated)) return false;
  if (!IsUserAdmin() && CanElevate() && !elevated) {
    MainLog(3, "Permissions problem detected for path and elevation is required. path=" + path);
    return true;
  }
  MainLog(3, "Failed to repair file/folder permissions: path=" + path);
  return false;
}

bool CreateDataDirectory(const std::string& path, const ElevationHooks& hooks) {
  const int kind = Halvorn::File::Exists(path.c_str());
  if (kind == kKindFile) throw WickstartException(WKS_ERROR_DATA_FOLDER_IS_FILE, {{"filename", path}});
  if (kind == 0 && !MakeDirectory(path, true)) {
    if (IsUserAdmin() || !CanElevate() || hooks.elevated) {
      throw WickstartException(WKS_ERROR_CREATE_DATA_FOLDER, {MakeDirectoryDetail(path)});
    }
    if (hooks.report_error) hooks.report_error(2, "Failed to create Tessaline directory", "");
    if (hooks.restart_elevated) hooks.restart_elevated();
  }
  return Halvorn::File::Exists(path.c_str()) == kKindFolder;
}

}  // namespace Wickstart
