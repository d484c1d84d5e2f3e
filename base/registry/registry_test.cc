/*
 * Runs the registry functions in a sandbox and looks at the stored form through direct store
 * calls, so that matching mistakes in writer and reader would not cancel out. The tests cover the
 * identifier's round trip, its DWORD form, and the sizes and errors reported for short buffers.
 * Keys are created by the tests themselves, through StoreUserUuid or CreateKey.
 */
#include "base/registry/registry.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/sandbox_test_util.h"
#include "platform/registry_store/registry_store.h"
#include "platform/win32_error.h"

namespace Halvorn::Registry {
namespace {

namespace store = platform::registry;
using RegistryTest = platform::testing_util::SandboxTest;

TEST_F(RegistryTest, UserUuidRoundTripEndsBySize) {
  ASSERT_TRUE(StoreUserUuid("6f1c4f2e-0b6d-4a5e-9c1d-3e2f1a0b9c8d"));
  // Stored without a terminator: exactly twice the length.
  uint32_t type = 0, size = 0;
  // A null buffer of size 0 asks for the type and size alone.
  ASSERT_EQ(store::QueryValue(store::Hive::kCurrentUser, "Software\\Halvorn\\Halvorn Error", "UserUUID", &type, nullptr,
                              0, &size),
            0u);
  EXPECT_EQ(type, store::kRegSz);
  // 36 characters at two bytes each; a stored terminator would make it 74.
  EXPECT_EQ(size, 72u);
  char out[128];
  // Filled with a visible character so that a missing terminator would show up in the comparison.
  std::memset(out, 'x', sizeof(out));
  ASSERT_TRUE(ReadUserUuid(out, sizeof(out)));
  EXPECT_STREQ(out, "6f1c4f2e-0b6d-4a5e-9c1d-3e2f1a0b9c8d");

  // A shorter identifier replacing a longer one leaves nothing of the old behind.
  ASSERT_TRUE(StoreUserUuid("short"));
  ASSERT_TRUE(ReadUserUuid(out, sizeof(out)));
  EXPECT_STREQ(out, "short");
  EXPECT_FALSE(ReadUserUuid(out, 5)) << "no room for the terminator";
  EXPECT_EQ(platform::GetLastError(), platform::kErrorMoreData);
}

TEST_F(RegistryTest, DwordIdentifierIsPrintedAndMissingValueCreatesNothing) {
  char out[64];
  EXPECT_FALSE(ReadUserUuid(out, sizeof(out)));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  EXPECT_EQ(store::OpenKey(store::Hive::kCurrentUser, "Software\\Halvorn\\Halvorn Error"), platform::kErrorFileNotFound)
      << "reading must not create the key";

  ASSERT_EQ(store::CreateKey(store::Hive::kCurrentUser, "Software\\Halvorn\\Halvorn Error"), 0u);
  // Above 2147483647, so printing it as a signed number would give a negative text.
  ASSERT_EQ(store::SetDword(store::Hive::kCurrentUser, "Software\\Halvorn\\Halvorn Error", "UserUUID", 4000000000u),
            0u);
  ASSERT_TRUE(ReadUserUuid(out, sizeof(out)));
  EXPECT_STREQ(out, "4000000000");
}

TEST_F(RegistryTest, ReadUserValueReportsSizesAndShortBuffers) {
  char path[kKeyPathSize];
  ASSERT_TRUE(BuildKeyPath("Tessaline", path));
  EXPECT_STREQ(path, "Software\\Halvorn\\Tessaline");
  // 17 characters of root plus 250 make 267, more than the 259 that fit beside the terminator.
  EXPECT_FALSE(BuildKeyPath(std::string(250, 'k').c_str(), path)) << "a path that would be cut is refused";

  ASSERT_EQ(store::CreateKey(store::Hive::kCurrentUser, "Software\\Halvorn\\Tessaline"), 0u);
  ASSERT_EQ(store::SetString(store::Hive::kCurrentUser, "Software\\Halvorn\\Tessaline", "AnalyticsEnabled", "true"),
            0u);
  uint32_t type = 0, size = 0;
  char16_t small[2];
  EXPECT_FALSE(ReadUserValue("Tessaline", "AnalyticsEnabled", &type, small, sizeof(small), &size));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorMoreData);
  // SetString stores the terminator, unlike StoreUserUuid: "true" takes five units, ten bytes. The
  // full size is reported although the buffer has only 4 bytes.
  EXPECT_EQ(size, 10u);
  char16_t big[16];
  ASSERT_TRUE(ReadUserValue("Tessaline", "AnalyticsEnabled", &type, big, sizeof(big), &size));
  EXPECT_EQ(type, store::kRegSz);
  // The explicit length 5 takes the terminator into the comparison.
  EXPECT_EQ(std::u16string(big, size / 2), std::u16string(u"true", 5));
}

}  // namespace
}  // namespace Halvorn::Registry
