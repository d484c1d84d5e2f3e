// The product tables: the content network's "versions" and "cdns" tables and the local
// installation info, each a PSV table with fixed columns and a few lookups.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/formats/psv.h"

namespace quarn {

struct VersionInfoEntry {
  std::string Region;
  Key BuildConfig;
  Key CDNConfig;
  Key KeyRing;
  Key ProductConfig;
  uint32_t BuildId = 0;
  std::string VersionsName;
};

// "versions". BuildId is required: a row without a build number cannot be told apart from
// "not synchronised yet" by the product driver, so such a table is refused up front.
class VersionInfo : public SimpleManifest<VersionInfoEntry> {
 public:
  VersionInfo() { DefineColumns(); }
  // The first row whose Region equals region exactly, or none.
  const VersionInfoEntry* FindByRegion(const std::string& region) const;

 private:
  void DefineColumns();
};

struct CDNInfoEntry {
  std::string Name;
  std::string Path;
  std::string ConfigPath;
  std::vector<std::string> Hosts;
  std::vector<std::string> Servers;

  // Each Servers entry that parses as a URL; only when none does, "http://" with each host.
  // Bad entries are logged (channel "CDNInfo") and skipped.
  void GetServerUrls(std::vector<std::string>* result) const;
  std::vector<std::string> GetServerUrls() const {
    std::vector<std::string> r;
    GetServerUrls(&r);
    return r;
  }
};

// "cdns".
class CDNInfo : public SimpleManifest<CDNInfoEntry> {
 public:
  CDNInfo() { DefineColumns(); }
  // The first row whose Name equals name exactly, or none.
  const CDNInfoEntry* FindByName(const std::string& name) const;

 private:
  void DefineColumns();
};

struct InstallInfoEntry {
  std::string Branch;
  bool Active = false;
  Key BuildKey;
  Key CDNKey;
  Key InstallKey;
  Key Keyring;
  std::string CDNPath;
  std::vector<std::string> CDNHosts;
  std::vector<std::string> CDNServers;
  std::string Tags;      // a tag query: the platform word and the locale
  std::string Pangolin;  // name of the key file, empty when the content is not encrypted with one
  std::string ActivationTime;
  std::string Version;
  std::string KeyService;

  // As CDNInfoEntry::GetServerUrls over CDNServers and CDNHosts (channel "InstallationInfo").
  void GetServerUrls(std::vector<std::string>* result) const;
};

// The installation info: one row per branch, one of them active.
class InstallationInfo : public SimpleManifest<InstallInfoEntry> {
 public:
  InstallationInfo() { DefineColumns(); }

  // With an empty name the first active row; otherwise the first row of that Branch.
  InstallInfoEntry* FindByBranch(const std::string& name);
  const InstallInfoEntry* FindByBranch(const std::string& name) const;
  const InstallInfoEntry* FindActive() const;
  // Replaces the row of the same non-empty Branch, else appends. Always true.
  bool AddOrReplace(const InstallInfoEntry& row);
  // Rows of that Branch become active and are stamped "YYYY-MM-DDTHH:MM:SSZ" (UTC, at now);
  // all others become inactive.
  void ActivateBranch(const std::string& name, std::time_t now);
  void ActivateBranch(const std::string& name) { ActivateBranch(name, std::time(nullptr)); }
  void SetActiveBranch(const std::string& name) { ActivateBranch(name); }

 private:
  void DefineColumns();
};

// "YYYY-MM-DDTHH:MM:SSZ" of a calendar time in UTC.
std::string FormatActivationTime(std::time_t when);

}  // namespace quarn
