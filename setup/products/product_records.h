#pragma once

// The two products the setup drives through the product driver: the setup program itself
// ("wks"), which it may replace with a newer build, and the update agent ("agent"), which it
// downloads and installs; and the reader of the agent's remote product configuration.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/elements.h"

namespace Wickstart {

class Locator;

// What the product driver fetches and where it puts it.
struct ProductRecord {
  std::string product_code;
  std::string region = "us";    // the download region
  std::string branch;           // the row of the "versions" table
  std::string fallback_branch;  // tried when the branch has no row; empty: none
  int32_t build = -1;           // the installed build
  std::string install_folder;
  std::string locale;
  bool needs_product_config = true;
  // The patch service's URL for the product: built from the region and the service's domain,
  // or the "patchurl" option's base when one was given.
  std::string base_url;
};

// "wks": the region, the setup product folder, the branch of the embedded ProductCode, the
// installed build (the downloaded setup's, at least this program's own), no configuration, the
// locator's patch-service URL for "wks".
ProductRecord MakeSetupProductRecord(Locator& locator);
// "agent": the agent folder, the region as both region and branch with "us" to fall back on
// (none when the region is "us" already), the installed retail build or -1, the locator's
// patch-service URL for "agent".
ProductRecord MakeAgentProductRecord(Locator& locator);

// The reader of a product's remote configuration.
class ProductConfigParser {
 public:
  virtual ~ProductConfigParser() = default;
  virtual void Parse(const std::string& text) = 0;
  virtual std::vector<std::string> GetTags() = 0;
  virtual std::string GetUpdateMethod() = 0;
};

// The configuration as JSON: the tags at "platform" → "win" → "config" → "tags" (strings only),
// the update method at "all" → "config" → "update_method".
class JsonProductConfigParser : public ProductConfigParser {
 public:
  // An empty text changes nothing; a text that is no JSON leaves what the failed read left.
  void Parse(const std::string& text) override;
  std::vector<std::string> GetTags() override;
  std::string GetUpdateMethod() override;

 private:
  json::Object object_;
};

}  // namespace Wickstart
