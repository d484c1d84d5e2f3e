/*
 * Exercises the key ring's text parser, its lookup with a fallback service, and the loading of .pk
 * key files. Each parser case gets a new ring and a new log capture, so no key or message carries
 * over. The lookup test parses one generated entry, then asks for known, unknown and wrongly sized
 * ids while FixedService records what reaches the fallback. The file test loads several files one
 * after another into the same PangolinKey, so a failed load can be seen to leave the earlier key
 * alone.
 */
#include "content/keys/key_ring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "content/core/test_log_capture.h"
#include "content/keys/pangolin_key.h"
#include "testing/content-fixtures/fixtures.h"

namespace quarn {
namespace {

// Sixteen hex digits make an 8-byte id, and the 32 digits below a 16-byte value; "00" appended to
// that value gives the 17 bytes of the too-long case.
const std::string kId = "0102030405060708";
const std::string kValue = "00112233445566778899aabbccddeeff";

struct RingCase {
  const char* label;
  std::string text;
  Result result;
  size_t keys;
  const char* message;
};

TEST(KeyRing, Parse) {
  const std::string line = "key-" + kId + " = " + kValue + "\n";
  const RingCase cases[] = {
      {"plain", "# ring\n\n" + line, E_SUCCESS, 1, ""},
      {"two hashes make a key line", "## key-" + kId + " = " + kValue + "\n", E_SUCCESS, 1, ""},
      {"one hash is a comment", "# key-" + kId + " = " + kValue + "\n", E_SUCCESS, 0, ""},
      {"blank separator", "key-" + kId + " " + kValue + "\n", E_SUCCESS, 1, ""},
      {"double equals", "key-" + kId + " == " + kValue, E_SUCCESS, 1, ""},
      {"upper-case name", "KEY-0102 = " + kValue + "\n", E_DATA_ERROR, 0, "failed to parse key-id field"},
      {"no value", "key-" + kId + " = \n", E_DATA_ERROR, 0, "failed to locate key-value before finding EOL"},
      {"one-byte id", "key-01 = " + kValue + "\n", E_DATA_ERROR, 0, "failed to load key-id, length = 1"},
      {"value too long", "key-" + kId + " = " + kValue + "00\n", E_DATA_ERROR, 0,
       "failed to load key-value, length = 17"},
      {"odd value", "key-" + kId + " = abc\n", E_DATA_ERROR, 0, "failed to parse keyring at line '1'"},
      {"same key twice", line + line, E_SUCCESS, 1, "duplicate key entry ignored for keyring"},
      {"same id other value", line + "key-" + kId + " = ff\n", E_DATA_ERROR, 1,
       "duplicate key-id detected with diffent key-values"},
      {"line number of the failure", line + "\n#\nbroken\n", E_DATA_ERROR, 1, "failed to parse keyring at line '4'"},
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log("KeyRing");
    KeyRing ring;
    EXPECT_EQ(ring.Parse(c.text.data(), c.text.size()), c.result);
    EXPECT_EQ(ring.size(), c.keys);
    // An empty message means the log is not looked at, so such a case does not show that nothing
    // was logged.
    if (*c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << (log.Lines().empty() ? "" : log.Lines().back());
    }
  }
}

// A fallback whose answer differs from the ring's: it returns 1 and writes a single 0xAB, while
// the ring's own key has 16 bytes.
class FixedService : public IKeyService {
 public:
  uint32_t GetKey(const void*, size_t, void* destination, size_t capacity, uint32_t flags) override {
    lastFlags = flags;
    ++calls;
    if (destination && capacity) static_cast<uint8_t*>(destination)[0] = 0xAB;
    return 1;
  }
  uint32_t lastFlags = 0;
  int calls = 0;
};

TEST(KeyRing, GetKeyCopiesAndFallsBack) {
  const std::string text =
      fixtures::KeyringText({{fixtures::PseudoRandomBytes(1, 8), fixtures::PseudoRandomBytes(2, 16)}});
  KeyRing ring;
  ASSERT_EQ(ring.Parse(text.data(), text.size()), E_SUCCESS);
  fixtures::Bytes id = fixtures::PseudoRandomBytes(1, 8);
  fixtures::Bytes value = fixtures::PseudoRandomBytes(2, 16);
  uint8_t out[16] = {};
  // Room for 8 of the 16 bytes: the first half is copied, the full size comes back, and out[8]
  // keeps its 0, which shows that the copy stopped at the capacity.
  EXPECT_EQ(ring.GetKey(id.data(), id.size(), out, 8, 0), 16u);
  EXPECT_TRUE(std::equal(out, out + 8, value.begin()));
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(ring.GetKey(id.data(), id.size(), nullptr, 0, 0), 16u);

  FixedService fallback;
  ring.SetFallback(&fallback);
  fixtures::Bytes other = fixtures::PseudoRandomBytes(3, 8);
  // The ring has no entry for this id, so the request goes on to the fallback with the caller's
  // buffer and flags.
  EXPECT_EQ(ring.GetKey(other.data(), other.size(), out, 16, 77), 1u);
  EXPECT_EQ(fallback.lastFlags, 77u);
  EXPECT_EQ(out[0], 0xAB);

  testing::LogCapture log("KeyRing");
  // An id of 3 bytes gets a 0 without the fallback being asked, so its call count stays at 1 from
  // the request above.
  EXPECT_EQ(ring.GetKey(other.data(), 3, out, 16, 0), 0u);
  EXPECT_TRUE(log.Contains("invalid key-id requested"));
  EXPECT_EQ(fallback.calls, 1);
  EXPECT_EQ(ring.Query(0, nullptr, nullptr, 0), E_UNSUPPORTED_QUERY_TYPE);
}

TEST(PangolinKey, Load) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("pk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const fixtures::Bytes& bytes) {
    std::ofstream(dir / (name + ".pk"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  const fixtures::Bytes k16 = fixtures::PseudoRandomBytes(5, 16);
  const fixtures::Bytes k32 = fixtures::PseudoRandomBytes(6, 32);
  write("short", fixtures::PangolinKeyFile(k16));
  write("long", fixtures::PangolinKeyFile(k32));
  write("broken", fixtures::PangolinKeyFile(k16, true));
  write("odd", fixtures::PseudoRandomBytes(7, 21));
  // Load reads at most 64 bytes, so this 100-byte file is reported below with length 64.
  write("big", fixtures::PseudoRandomBytes(8, 100));
  const std::string d = dir.string();

  PangolinKey key;
  EXPECT_EQ(PangolinKey::Load("short", d, &key), E_SUCCESS);
  EXPECT_EQ(key.size(), 16u);
  EXPECT_TRUE(std::equal(k16.begin(), k16.end(), key.data()));
  EXPECT_EQ(PangolinKey::Load("long", d + "/", &key), E_SUCCESS);
  EXPECT_EQ(key.size(), 32u);

  struct Bad {
    const char* name;
    std::string message;
  };
  const Bad bad[] = {{"missing", "Failed to open Pangolin Key - " + d + "/missing.pk"},
                     {"broken", "Broken Pangolin Key - " + d + "/broken.pk"},
                     {"odd", "Unsupported Pangolin Key - " + d + "/odd.pk: length 21"},
                     {"big", "Unsupported Pangolin Key - " + d + "/big.pk: length 64"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    testing::LogCapture log("PangolinKey");
    EXPECT_EQ(PangolinKey::Load(b.name, d, &key), E_INVALID_PANGOLINKEY);
    EXPECT_EQ(key.size(), 32u);  // unchanged
    EXPECT_TRUE(log.Contains(b.message)) << (log.Lines().empty() ? "" : log.Lines().back());
  }
  EXPECT_EQ(PangolinKey::Load("", d, &key), E_SUCCESS);
  EXPECT_TRUE(key.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn
