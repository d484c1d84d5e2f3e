/*
 * Fills the records of the two products from the locator, and reads the tags and the update method
 * from a JSON configuration. A record holds its own copies of the locator's answers, so it does
 * not follow later changes there. The parser keeps one object between calls: Parse fills it, and
 * both getters walk it anew and answer empty when a step of their path is missing.
 */
#include "setup/products/product_records.h"

#include <algorithm>

#include "base/json/member_readers.h"
#include "base/json/reader.h"
#include "base/strings/string_util.h"
#include "corvale/version.h"
#include "setup/locator/locator.h"
#include "setup/settings.h"

namespace Wickstart {
namespace {

// Follows the members in turn; null when one is absent or no object.
const json::Object* FollowObjects(const json::Object& root, std::initializer_list<const char*> names) {
  const json::Object* at = &root;
  for (const char* name : names) {
    at = json::FindObjectMember(*at, name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace

ProductRecord MakeSetupProductRecord(Locator& locator) {
  ProductRecord record;
  record.product_code = "wks";
  record.region = locator.GetRegion();
  record.install_folder = locator.GetSetupProductFolder();
  record.branch = locator.settings().GetProductCode();
  // The higher build counts: a downloaded 3000 beside this program's own 3094 gives 3094, a
  // downloaded 3100 gives 3100.
  record.build = std::max(locator.GetDownloadedSetupBuild(), static_cast<int32_t>(corvale::kBuildNumber));
  record.needs_product_config = false;
  record.base_url = locator.GetPatchUrl(record.product_code);
  return record;
}

ProductRecord MakeAgentProductRecord(Locator& locator) {
  ProductRecord record;
  record.product_code = "agent";
  record.install_folder = locator.agent_folder();
  record.region = locator.GetRegion();
  record.branch = record.region;
  // For "us" in any case the fallback stays empty, as it would only name the same branch again.
  if (!Halvorn::String::EqualNoCase(record.branch.c_str(), "us")) record.fallback_branch = "us";
  record.build = locator.GetInstalledAgentVersion(1);
  record.base_url = locator.GetPatchUrl(record.product_code);
  return record;
}

void JsonProductConfigParser::Parse(const std::string& text) {
  if (text.empty()) return;
  try {
    json::Reader::Read(text, object_);
  } catch (const json::Exception&) {
    // A configuration that cannot be read yields no tags and no update method.
  }
}

std::vector<std::string> JsonProductConfigParser::GetTags() {
  const json::Object* config = FollowObjects(object_, {"platform", "win", "config"});
  return config ? json::GetStringListMember(*config, "tags") : std::vector<std::string>();
}

std::string JsonProductConfigParser::GetUpdateMethod() {
  const json::Object* config = FollowObjects(object_, {"all", "config"});
  std::string method;
  if (config) json::GetStringMember(*config, "update_method", method);
  return method;
}

}  // namespace Wickstart
