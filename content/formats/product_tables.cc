/*
 * Binds the columns of three PSV tables to the members of their row structs and answers lookups
 * over the rows. Each DefineColumns runs from its table's constructor, so the columns are known
 * before a line is read. Lookups scan the rows in order and return a pointer to the row itself,
 * which must not be used once that row is gone. Both GetServerUrls methods share one builder that
 * prefers servers and falls back to hosts.
 */
#include "content/formats/product_tables.h"

#include <cstdio>

#include "net/net/url.h"

namespace quarn {

namespace {

// A host name or address as a URL writes it: no blanks, separators or escapes.
bool IsHostText(const std::string& host) {
  // The loop below would accept an empty host without checking anything.
  if (host.empty()) return false;
  for (unsigned char c : host) {
    // Colon and brackets let a port or an IPv6 literal such as "[::1]:8080" through. A slash is in
    // none of these sets, so "bad/host" is refused there.
    if (!tzl::url::IsUnreserved(c) && !tzl::url::IsSubDelim(c) && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

void BuildServerUrls(const std::vector<std::string>& servers, const std::vector<std::string>& hosts,
                     const std::string& name, const char* channel, const char* serverMessage, const char* hostMessage,
                     std::vector<std::string>* result) {
  result->clear();
  for (const auto& s : servers) {
    tzl::URL url;
    if (url.Parse(s) && url.IsValid()) {
      // Stored as the URL class writes it, which need not be the text of the table.
      result->push_back(url.ToString());
    } else {
      TZL_LOG(tzl::DIAG_WARNING, channel, serverMessage, s, name);
    }
  }
  if (!result->empty()) return;
  for (const auto& h : hosts) {
    // The host goes in as a ready component without passing through Parse, so IsHostText has to
    // check its characters before the result is used.
    tzl::URL url("http", nullptr, h.c_str(), 0, nullptr, nullptr, nullptr);
    if (IsHostText(h) && url.IsValid()) {
      result->push_back(url.ToString());
    } else {
      TZL_LOG(tzl::DIAG_WARNING, channel, hostMessage, h, name);
    }
  }
}

}  // namespace

void VersionInfo::DefineColumns() {
  using E = VersionInfoEntry;
  AddField("Region", &E::Region, PSV_FIELD_REQUIRED);
  AddField("BuildConfig", &E::BuildConfig, PSV_FIELD_REQUIRED);
  AddField("CDNConfig", &E::CDNConfig, PSV_FIELD_REQUIRED);
  AddField("BuildId", &E::BuildId, PSV_FIELD_REQUIRED);
  // Flags of 0 make the column optional: a table without it still loads.
  AddField("VersionsName", &E::VersionsName, 0);
  AddField("KeyRing", &E::KeyRing, 0);
  AddField("ProductConfig", &E::ProductConfig, 0);
}

const VersionInfoEntry* VersionInfo::FindByRegion(const std::string& region) const {
  for (const auto& e : m_entries) {
    // The comparison is case-sensitive, so "us" and "US" are separate regions.
    if (e.Region == region) return &e;
  }
  return nullptr;
}

void CDNInfo::DefineColumns() {
  using E = CDNInfoEntry;
  AddField("Name", &E::Name, PSV_FIELD_REQUIRED);
  AddField("Path", &E::Path, PSV_FIELD_REQUIRED);
  AddField("Hosts", &E::Hosts, PSV_FIELD_REQUIRED);
  AddField("Servers", &E::Servers, 0);
  AddField("ConfigPath", &E::ConfigPath, 0);
}

const CDNInfoEntry* CDNInfo::FindByName(const std::string& name) const {
  for (const auto& e : m_entries) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

void CDNInfoEntry::GetServerUrls(std::vector<std::string>* result) const {
  BuildServerUrls(Servers, Hosts, Name, "CDNInfo", "invalid CDN server '%s' in CDN info entry for branch '%s'",
                  "invalid CDN host '%s' in CDN info entry for branch '%s'", result);
}

void InstallInfoEntry::GetServerUrls(std::vector<std::string>* result) const {
  BuildServerUrls(CDNServers, CDNHosts, Branch, "InstallationInfo",
                  "invalid CDN server '%s' in CDN info entry for branch '%s'",
                  "invalid CDN host '%s' in CDN info entry for branch '%s'", result);
}

void InstallationInfo::DefineColumns() {
  using E = InstallInfoEntry;
  AddField("Branch", &E::Branch, PSV_FIELD_REQUIRED);
  AddField("Active", &E::Active, PSV_FIELD_ALWAYS_WRITE);
  // Blanks inside a column name count. The header parser trims only the ends, so the file must
  // spell this "Build Key" with one space.
  AddField("Build Key", &E::BuildKey, PSV_FIELD_REQUIRED);
  AddField("CDN Key", &E::CDNKey, PSV_FIELD_REQUIRED);
  AddField("Install Key", &E::InstallKey, PSV_FIELD_COLUMN_REQUIRED);
  AddField("CDN Path", &E::CDNPath, PSV_FIELD_COLUMN_REQUIRED);
  AddField("CDN Hosts", &E::CDNHosts, 0);
  AddField("CDN Servers", &E::CDNServers, 0);
  AddField("Tags", &E::Tags, PSV_FIELD_COLUMN_REQUIRED);
  AddField("Pangolin", &E::Pangolin, PSV_FIELD_COLUMN_REQUIRED);
  AddField("Last Activated", &E::ActivationTime, PSV_FIELD_COLUMN_REQUIRED);
  AddField("Version", &E::Version, 0);
  AddField("Keyring", &E::Keyring, 0);
  AddField("KeyService", &E::KeyService, 0);
}

InstallInfoEntry* InstallationInfo::FindByBranch(const std::string& name) {
  for (auto& e : m_entries) {
    // An empty name switches the test from Branch to Active, so a row with an empty Branch can be
    // found here only while it is active.
    if (name.empty() ? e.Active : e.Branch == name) return &e;
  }
  return nullptr;
}

const InstallInfoEntry* InstallationInfo::FindByBranch(const std::string& name) const {
  // Shares one scan between both overloads. The cast relies on the non-const overload changing
  // nothing.
  return const_cast<InstallationInfo*>(this)->FindByBranch(name);
}

const InstallInfoEntry* InstallationInfo::FindActive() const { return FindByBranch(std::string()); }

bool InstallationInfo::AddOrReplace(const InstallInfoEntry& row) {
  // Rows without a branch never replace each other: adding two of them leaves two rows.
  if (!row.Branch.empty()) {
    for (auto& e : m_entries) {
      if (e.Branch == row.Branch) {
        // The whole row is overwritten in its place, Active and ActivationTime included. Later
        // duplicates of the branch stay as they are.
        e = row;
        return true;
      }
    }
  }
  m_entries.push_back(row);
  return true;
}

std::string FormatActivationTime(std::time_t when) {
  std::tm t{};
  gmtime_r(&when, &t);
  char buffer[32];
  // The text takes 20 characters plus the terminator, well within the buffer. For 86400 it is
  // "1970-01-02T00:00:00Z".
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &t);
  return std::string(buffer, n);
}

void InstallationInfo::ActivateBranch(const std::string& name, std::time_t now) {
  const std::string stamp = FormatActivationTime(now);
  for (auto& e : m_entries) {
    if (e.Branch == name) {
      e.Active = true;
      e.ActivationTime = stamp;
    } else {
      // The old ActivationTime stays as the record of the last activation. If no row matches name,
      // every row ends up here and FindActive returns null.
      e.Active = false;
    }
  }
}

}  // namespace quarn
