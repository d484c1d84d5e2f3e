// Tests of the read path: archives made by the independent builder, written into a sandbox.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/zfile/open_archive.h"
#include "archive/zfile/zfile.h"
#include "platform/process/sandbox_test_util.h"
#include "testing/archive-fixtures/archive_writer.h"

namespace Zendra::testing_util {

using archivefixtures::ArchiveSpec;
using archivefixtures::Bytes;
using archivefixtures::MemberSpec;
using archivefixtures::Storage;

// Text-like, zero-heavy and random bytes.
inline Bytes SampleData(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and
  // a failure can be repeated.
  std::mt19937 rng(seed);
  Bytes out(n);
  const int kind = seed % 3;
  for (size_t i = 0; i < n; ++i) {
    // The phrase has 20 characters and shifts by one code every 97 bytes: byte 97 is x plus one,
    // y.
    if (kind == 0) out[i] = static_cast<uint8_t>("archive member text "[i % 20] + (i / 97) % 3);
    // About one byte in seven gets a random value; the rest form runs of zeros.
    if (kind == 1) out[i] = rng() % 7 == 0 ? static_cast<uint8_t>(rng()) : 0;
    if (kind == 2) out[i] = static_cast<uint8_t>(rng());
  }
  return out;
}

// Remembers the archives a test opens and closes them afterwards.
class ArchiveTest : public platform::testing_util::SandboxTest {
 protected:
  void TearDown() override {
    // Archives close before the base class takes down the sandbox their files lie in.
    for (uint64_t id : opened_) CloseArchive(id);
    SandboxTest::TearDown();
  }
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before the path can
    // be opened.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  uint64_t Open(const std::string& path, const OpenArchiveOptions& options = {}) {
    std::string why;
    const uint64_t id = OpenArchive(path.c_str(), options, &why);
    if (id) opened_.push_back(id);
    // Records a failure without stopping the test, so callers must check for 0.
    if (!id) ADD_FAILURE() << path << ": " << why;
    return id;
  }
  void Close(uint64_t id) {
    for (auto it = opened_.begin(); it != opened_.end(); ++it) {
      if (*it == id) {
        // Forgotten first, so that TearDown does not close the id twice.
        opened_.erase(it);
        break;
      }
    }
    CloseArchive(id);
  }
  uint64_t Build(const std::string& name, const ArchiveSpec& spec, const std::vector<MemberSpec>& members,
                 const OpenArchiveOptions& options = {}) {
    OpenArchiveOptions o = options;
    // Replaces any start the caller set, because the builder decides where the archive begins.
    o.start = spec.regionOffset;
    return Open(WriteFile(name, archivefixtures::BuildArchive(spec, members)), o);
  }
  // The whole member through the public interface.
  bool ReadAll(const char* name, uint64_t id, Bytes* out, uint32_t openFlags = 0) {
    System_Zendra::ArchiveFileHandle h;
    if (!ZFileOpenFileEx(name, id, openFlags, &h)) return false;
    out->assign(h.GetFileSize(), 0);
    uint32_t done = 0;
    // A short read counts as failure.
    const bool ok = ZFileReadFile(&h, out->data(), static_cast<uint32_t>(out->size()), &done) && done == out->size();
    ZFileCloseFile(&h);
    return ok;
  }
  std::vector<uint64_t> opened_;
};

}  // namespace Zendra::testing_util
