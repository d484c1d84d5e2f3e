// Any text into the product tables and the install manifest's PSV form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content/formats/install_manifest.h"
#include "content/formats/product_tables.h"

// Return values are dropped on purpose: refused text is a normal outcome, and the harness looks
// only for crashes and sanitizer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input has no terminating NUL, so the view takes its length from size and borrows the bytes
  // for this call only.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarn::VersionInfo versions;
  versions.ReadAll(text);
  quarn::CDNInfo cdns;
  if (cdns.ReadAll(text)) {
    for (const auto& row : cdns.entries()) row.GetServerUrls();
  }
  quarn::InstallationInfo installation;
  if (installation.ReadAll(text)) {
    for (const auto& row : installation.entries()) installation.WriteEntry(row);
  }
  quarn::InstallManifest manifest;
  if (manifest.ReadPSV(text)) {
    for (uint32_t i = 0; i < manifest.numEntries(); ++i) manifest.GetEntryTagsText(i);
    std::vector<uint8_t> bits;
    manifest.SelectEntries(&bits, "Windows enUS");
  }
  return 0;
}
