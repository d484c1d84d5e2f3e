// What the builder's tests share: sample data, input folders, and reading a built tree back with
// the content library's readers (the round trip the tests check).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "content/core/key.h"
#include "content/formats/archive_index.h"
#include "content/formats/install_manifest.h"
#include "content/frames/decoder.h"
#include "content/frames/frame_format.h"
#include "content/keys/key_service.h"
#include "net/base/util.h"
#include "testing/content-fixtures/fixtures.h"
#include "testing/content-network/content_network.h"
#include "testing/content-network/tree_io.h"
#include "testing/net-bench/files.h"

namespace contentnetwork::test {

inline quarn::Key K(const Bytes& b) { return quarn::Key(b.data(), b.size()); }
inline std::string Hex(const Bytes& b) { return fixtures::Hex(b); }
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Text-like data that compresses, with some noise.
inline Bytes Sample(size_t size, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  static const char* const kWords[] = {"archive ", "index ", "frame ", "manifest ", "key ", "\n"};
  Bytes out;
  while (out.size() < size) {
    if (rng() % 6 == 0) {
      out.push_back(static_cast<uint8_t>(rng()));
    } else {
      const char* w = kWords[rng() % 6];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  }
  out.resize(size);
  return out;
}

// Writes files (path -> bytes) below folder.
inline void WriteFolder(const std::string& folder, const std::map<std::string, Bytes>& files) {
  for (const auto& [path, bytes] : files) WriteFileAtomic(folder + "/" + path, bytes);
}

// The object as stored in the tree.
inline Bytes Stored(const Build& b, const std::string& kind, const Bytes& key, const std::string& suffix = "") {
  return ReadWholeFile(b.ObjectFile(kind, key, suffix));
}

struct Decoded {
  quarn::Result result = quarn::E_SUCCESS;
  Bytes bytes;
};

// Decodes a whole frame with the content library's decoder, verifying block hashes (and the
// frame's encoded key and sizes when given).
inline Decoded DecodeFrame(const Bytes& frame, quarn::IKeyService* keys = nullptr, const Bytes* ekey = nullptr,
                           uint64_t csize = 0) {
  Decoded d;
  quarn::Decoder* decoder = quarn::Decoder::CreateFrameDecoder(keys, 0);
  if (ekey) d.result = decoder->SetEKey(ekey->data(), ekey->size(), frame.size(), csize);
  size_t pos = 0;
  Bytes out(1 << 16);
  while (d.result == quarn::E_SUCCESS) {
    size_t consumed = frame.size() - pos, produced = out.size();
    const quarn::Result r = decoder->Decode(frame.data() + pos, &consumed, out.data(), &produced,
                                            quarn::DECODE_LAST | quarn::DECODE_VERIFY);
    d.bytes.insert(d.bytes.end(), out.begin(), out.begin() + produced);
    pos += consumed;
    if (r != quarn::E_SUCCESS && r != quarn::E_NOT_VERIFIED) d.result = r;
    if (consumed == 0 && produced == 0) break;
  }
  quarn::Decoder::Release(decoder);
  return d;
}

// An archive index (or group index) opened from the tree under its key.
inline quarn::Result OpenIndex(quarn::StaticArchiveIndex& index, const Bytes& file, const Bytes& key) {
  void* copy = tzl::Allocate(file.size() ? file.size() : 1);
  if (!file.empty()) std::memcpy(copy, file.data(), file.size());
  return index.OpenFromMemory(copy, file.size(), K(key));
}

// The install manifest's entries (by path) that a tag query selects.
inline std::vector<std::string> Selected(const quarn::InstallManifest& m, const std::string& query) {
  std::vector<uint8_t> bits;
  EXPECT_TRUE(m.SelectEntries(&bits, query)) << query;
  std::vector<std::string> out;
  for (const auto& e : m.entries()) {
    if (bits[e.ordinal / 8] & (0x80 >> (e.ordinal % 8))) out.push_back(e.Install);
  }
  return out;
}

// A command run through the shell, or a built program of testing/: its exit status and its
// standard output (for a program, standard error too unless withErrors is false).
struct Outcome {
  int status = -1;
  std::string out;
};
inline Outcome Shell(const std::string& command) {
  Outcome r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}
inline Outcome Execute(const std::string& tool, const std::string& args, bool withErrors = true) {
  const char* bin = std::getenv("CORVALE_BINARY_DIR");
  return Shell(std::string(bin ? bin : ".") + "/testing/" + tool + "/" + tool + " " + args +
               (withErrors ? " 2>&1" : " 2>/dev/null"));
}

// A folder of input files that lives as long as the test.
struct Input {
  netbench::TempDir dir;
  std::string Folder(const std::string& name, const std::map<std::string, Bytes>& files) {
    WriteFolder(dir / name, files);
    return dir / name;
  }
};

}  // namespace contentnetwork::test
