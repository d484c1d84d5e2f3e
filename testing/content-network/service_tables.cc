/*
 * Turns a finished build into the small text files a client asks for first: which build is
 * current, where its objects are served and, when tags are given, how the product is configured.
 * The product configuration comes first because its MD5 is both its address in the tree and a
 * column of the versions rows. The same text is hashed and stored in two places, so both copies
 * answer to one key. Each file goes through WriteFileAtomic, and an earlier one stays in place if
 * a later one throws.
 */
#include "testing/content-network/service_tables.h"

#include "testing/content-fixtures/fixtures.h"
#include "testing/content-network/tree_io.h"

namespace contentnetwork {

namespace {

// Quotes text as a JSON string, putting a backslash before quotes and backslashes: a"b becomes
// "a\"b".
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The host names of server URLs ("http://127.0.0.1:8080/x" gives "127.0.0.1").
std::vector<std::string> HostsOf(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const std::string& s : servers) {
    const size_t scheme = s.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = s.find_first_of(":/?", start);
    const std::string host = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!host.empty()) out.push_back(host);
  }
  return out;
}

}  // namespace

std::string ProductConfigText(const std::vector<std::string>& tags, const std::string& updateMethod) {
  std::string list;
  for (const std::string& t : tags) list += (list.empty() ? "" : ", ") + JsonString(t);
  return "{\"all\": {\"config\": {\"update_method\": " + JsonString(updateMethod) +
         "}}, \"platform\": {\"win\": {\"config\": {\"tags\": [" + list + "]}}}}\n";
}

// Expects b to hold the build's keys, name and id already, since they are copied into the rows.
// Without tags, b.productConfig is left as it came in and still fills its column.
void WriteServiceTables(const BuildOptions& o, Build& b) {
  const std::string service = o.out + "/" + o.product;
  if (!o.productConfigTags.empty()) {
    const std::string text = ProductConfigText(o.productConfigTags, o.updateMethod);
    const std::string install = "{}\n";
    b.productConfig = fixtures::Md5(fixtures::Bytes(text.begin(), text.end()));
    WriteFileAtomic(o.out + "/" + o.configPath + "/" + KeyPath(b.productConfig), text);
    WriteFileAtomic(service + "/blob/game", text);
    WriteFileAtomic(service + "/blob/install", install);
    fixtures::PsvTable blobs;
    blobs.columns = {{"Region", "STRING", 0}, {"InstallBlobMD5", "HEX", 16}, {"GameBlobMD5", "HEX", 16}};
    blobs.attributes = {"seqn = " + std::to_string(b.buildId)};
    blobs.rows = {{"all", fixtures::Hex(fixtures::Md5(fixtures::Bytes(install.begin(), install.end()))),
                   fixtures::Hex(b.productConfig)}};
    WriteFileAtomic(service + "/blobs", blobs.Text());
  }

  std::vector<fixtures::VersionsRow> versions;
  // Branches, when given, replace the regions as row names in this table only; the cdns rows below
  // stay one per region.
  for (const std::string& branch : o.branches.empty() ? o.regions : o.branches) {
    versions.push_back({branch, fixtures::Hex(b.buildConfig), fixtures::Hex(b.cdnConfig), std::to_string(b.buildId),
                        b.buildName, fixtures::Hex(b.keyring), fixtures::Hex(b.productConfig)});
  }
  WriteFileAtomic(service + "/versions", fixtures::VersionsTable(versions).Text());

  // Explicit hosts win over those taken from the server URLs. With neither, a placeholder under
  // the reserved "invalid" domain keeps the column from being empty.
  std::vector<std::string> hosts = o.hosts.empty() ? HostsOf(o.servers) : o.hosts;
  if (hosts.empty()) hosts = {"cdn.invalid"};
  std::vector<fixtures::CdnsRow> cdns;
  for (const std::string& region : o.regions) {
    cdns.push_back({region, o.cdnPath, Join(hosts), Join(o.servers), o.configPath});
  }
  WriteFileAtomic(service + "/cdns", fixtures::CdnsTable(cdns).Text());
}

}  // namespace contentnetwork
