// content-fetch: reads a build back from a content network through the content library's
// network fetcher, as the update engine starts a run: the build and CDN configurations, the
// encoding table and the install manifest. Prints what it read, "name = value" per line:
//   root, install, install-size, encoding, encoding-size, patch, patch-size (when there are
//   patches), archives (their count), archive-group, encoding-pages (C and E pages),
//   selected = N of M for 'TAGS', then file = CKEY EKEY CSIZE ESIZE PATH per selected entry.
// Exit status: 0 when everything was read, 1 when a fetch failed, 2 for a usage error.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/core/result.h"
#include "content/fetch/network_content_fetcher.h"
#include "net/base/diag_log.h"

namespace {

using quarn_ContainerlessUpdate::ContentFetcherConfig;
using quarn_ContainerlessUpdate::EncodingTableHolder;
using quarn_ContainerlessUpdate::InstallManifestHolder;
using quarn_ContainerlessUpdate::NetworkContentFetcher;

int Usage(const char* why) {
  std::fprintf(stderr,
               "content-fetch: %s\n"
               "usage: content-fetch --server URL [--server URL...] --cdn-path PATH --build-config HEX "
               "--cdn-config HEX [--tags 'Windows enUS'] [-v]\n",
               why);
  return 2;
}

void PrintKeys(const char* name, const quarn::Key* keys, size_t count) {
  std::string line = std::string(name) + " =";
  for (size_t i = 0; i < count && !keys[i].empty(); ++i) line += " " + keys[i].ToHex();
  std::printf("%s\n", line.c_str());
}

void PrintSizes(const char* name, const uint64_t* sizes) {
  std::printf("%s = %llu %llu\n", name, static_cast<unsigned long long>(sizes[0]),
              static_cast<unsigned long long>(sizes[1]));
}

int Failed(const char* what, quarn::Result r) {
  std::fprintf(stderr, "content-fetch: cannot fetch the %s: %s\n", what, quarn::ResultName(r));
  return 1;
}

void LogToStderr(void*, tzl::DiagLevel, const char*, const char* text) { std::fprintf(stderr, "%s\n", text); }

}  // namespace

int main(int argc, char** argv) {
  ContentFetcherConfig config;
  std::string buildHex, cdnHex, tags = "Windows";
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-v") {
      verbose = true;
      continue;
    }
    if (a != "--server" && a != "--cdn-path" && a != "--build-config" && a != "--cdn-config" && a != "--tags") {
      return Usage(("unknown argument '" + a + "'").c_str());
    }
    if (!(v = value())) return Usage((a + " needs a value").c_str());
    if (a == "--server") config.serverUrls.push_back(v);
    if (a == "--cdn-path") config.cdnPath = v;
    if (a == "--build-config") buildHex = v;
    if (a == "--cdn-config") cdnHex = v;
    if (a == "--tags") tags = v;
  }
  quarn::Key buildKey, cdnKey;
  if (config.serverUrls.empty()) return Usage("--server is required");
  if (!buildKey.FromHex(buildHex)) return Usage("--build-config needs a key in hex");
  if (!cdnKey.FromHex(cdnHex)) return Usage("--cdn-config needs a key in hex");
  if (verbose) tzl::DiagAddSink(nullptr, nullptr, LogToStderr);

  std::atomic<bool> cancel{false};
  config.cancelRequested = &cancel;
  // The servers are named on the command line: no proxy stands between.
  quarn::DownloadUtilConfig extra;
  extra.adjustParams = [](tzl::DownloaderParams* p) { p->noProxy = true; };
  NetworkContentFetcher fetcher(config, std::move(extra));
  if (!fetcher.GetDownloader()) {
    std::fprintf(stderr, "content-fetch: no downloader\n");
    return 1;
  }

  quarn::BuildConfig build;
  if (quarn::Result r = fetcher.FetchBuildConfig(&build, buildKey)) return Failed("build configuration", r);
  PrintKeys("root", &build.rootKey, 1);
  PrintKeys("install", build.installKeys, 2);
  PrintSizes("install-size", build.installSizes);
  PrintKeys("encoding", build.encodingKeys, 2);
  PrintSizes("encoding-size", build.encodingSizes);
  if (!build.patchKeys[0].empty()) {
    PrintKeys("patch", build.patchKeys, 1);
    PrintSizes("patch-size", build.patchSizes);
  }

  quarn::CdnConfig cdn;
  if (quarn::Result r = fetcher.FetchCdnConfig(&cdn, cdnKey)) return Failed("CDN configuration", r);
  std::printf("archives = %u\n", cdn.archiveCount());
  PrintKeys("archive-group", &cdn.archiveGroup, 1);

  EncodingTableHolder table;
  if (quarn::Result r = fetcher.FetchEncodingTable(&table, build)) return Failed("encoding table", r);
  std::printf("encoding-pages = %u %u\n", table.get()->cPageCount(), table.get()->ePageCount());

  InstallManifestHolder manifest;
  if (quarn::Result r = fetcher.FetchInstallManifest(&manifest, table, build)) return Failed("install manifest", r);
  std::vector<uint8_t> bits;
  if (!manifest.manifest->SelectEntries(&bits, tags)) {
    std::fprintf(stderr, "content-fetch: the manifest has no tags '%s'\n", tags.c_str());
    return 1;
  }
  std::vector<const quarn::InstallEntry*> selected;
  for (const quarn::InstallEntry& e : manifest.manifest->entries()) {
    if (bits[e.ordinal / 8] & (0x80 >> (e.ordinal % 8))) selected.push_back(&e);
  }
  std::printf("selected = %zu of %zu for '%s'\n", selected.size(), manifest.manifest->entries().size(), tags.c_str());
  for (const quarn::InstallEntry* e : selected) {
    std::printf("file = %s %s %llu %llu %s\n", e->CKey.ToHex().c_str(), e->EKey.ToHex().c_str(),
                static_cast<unsigned long long>(e->CSize), static_cast<unsigned long long>(e->ESize),
                e->Install.c_str());
  }
  return 0;
}
