// The patch service's files of a product: the "versions" and "cdns" tables pointing at the
// build, and (when asked for) the product configuration, served both on the content network
// under its configuration path and by the patch service as "blob/game" with its "blobs" table.
#pragma once

#include <string>
#include <vector>

#include "testing/content-network/content_network.h"

namespace contentnetwork {

// The product configuration: {"all":{"config":{"update_method":M}},
// "platform":{"win":{"config":{"tags":[T...]}}}}.
std::string ProductConfigText(const std::vector<std::string>& tags, const std::string& updateMethod);

// Writes the tables (and the product configuration) of the build; sets b.productConfig.
void WriteServiceTables(const BuildOptions& o, Build& b);

}  // namespace contentnetwork
