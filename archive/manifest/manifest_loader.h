// Reads a manifest's text into the manifest: servers, time slots, transport layouts and files.
//
// The text is a sequence of items, each a header line "kind=name" followed by lines
// "\tkey=value"; lines end in CR LF (a bare LF is taken too) and empty lines are skipped.
// Kinds and keys are compared ignoring case:
//
//   server=NAME       location=URL (the base the remote paths are appended to; it also joins
//                     the URL client's server list, which HTTP reads are spread over)
//                     timeslotid=SLOT (repeatable; none: weight 100 all day)
//                     maxretry=N (default 10), candeactivate=N (above 0: a failed read
//                     switches the server off)
//   timeslot=SLOT     start=H:MM (UTC), weight=N: the weight of the servers naming it from
//                     that time of day on
//   layout=NAME       blocksize=N (data bytes per checked block), partsize=N (data bytes per
//                     part file, a multiple of the block size)
//   file=LOCAL/PATH   remotepath=DIR/NAME, size=N (0: a directory), tag=N, layout=NAME,
//                     server=NAME (repeatable; none: every server)
//
// A file's name is its path relative to the local root the caller gives; it must stay inside
// that folder (a manifest comes from outside and must not place streamed files elsewhere).
// Loading is all or nothing: on any error the manifest is left as it was and the error text
// names the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/manifest/manifest_info.h"

namespace Halvorn::Streaming {

// Manifest files larger than this are refused.
inline constexpr uint64_t kMaxManifestBytes = 64ull << 20;

struct ManifestLoadOptions {
  std::string localRoot;       // the folder the manifest's files appear in
  bool freezeRegistry = true;  // afterwards, paths that no manifest names get no file id
};

bool LoadManifestText(ManifestInfo& manifest, std::string_view text, const ManifestLoadOptions& options,
                      std::string* error);
bool LoadManifestFile(ManifestInfo& manifest, const char* path, const ManifestLoadOptions& options, std::string* error);

}  // namespace Halvorn::Streaming
