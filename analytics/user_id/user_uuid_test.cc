// The user UUID: taken from the store, made and stored when missing, and the same for the whole
// process even when the store cannot keep it.

#include "analytics/user_id/user_uuid.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <string>

#include "base/registry/registry.h"
#include "platform/fault/fault_injection.h"
#include "platform/process/sandbox_test_util.h"
#include "platform/registry_store/registry_store.h"

namespace tza::analytics {
namespace {

namespace store = platform::registry;

constexpr char kKey[] = "Software\\Halvorn\\Halvorn Error";

class UserUuidTest : public platform::testing_util::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    ForgetUserUuidForTest();
  }
  // The fault goes first, so that it reaches neither the rest of the teardown nor a later test.
  void TearDown() override {
    platform::fault::Clear();
    ForgetUserUuidForTest();
    SandboxTest::TearDown();
  }
  static std::string Stored() {
    std::string text;
    // A failed read gives a text that no UUID can equal, so a missing value never passes for a
    // stored one.
    return store::GetString(store::Hive::kCurrentUser, kKey, "UserUUID", &text) == 0 ? text : "(none)";
  }
  static bool LooksLikeUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      // The dashes split the text into groups of 8, 4, 4, 4 and 12 digits. Lower-case digits are
      // refused, since new UUIDs are upper-case.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
        return false;
      }
    }
    return true;
  }
};

TEST_F(UserUuidTest, MissingShortOrEmptyValueGetsANewStoredUuid) {
  for (const char* before : {"", "short", "(missing)"}) {
    SCOPED_TRACE(before);
    // Without this, the second round would get the kept answer and not look at the store. The
    // "(missing)" round leaves the key deleted, while "" stores an empty value.
    ForgetUserUuidForTest();
    store::DeleteKey(store::Hive::kCurrentUser, kKey);
    if (std::string(before) != "(missing)") {
      ASSERT_TRUE(Halvorn::Registry::StoreUserUuid(before));
    }
    const std::string uuid = GetOrCreateUserUuid();
    EXPECT_TRUE(LooksLikeUuid(uuid)) << uuid;
    EXPECT_EQ(Stored(), uuid);
    EXPECT_EQ(GetOrCreateUserUuid(), uuid);
  }
}

TEST_F(UserUuidTest, StoredTextOrDwordIsTakenAsItIs) {
  // The text has 45 characters. Only the minimum of 36 is tested, so lower case and the tail come
  // back unchanged.
  const std::string lower = "6f1c4f2e-0b6d-4a5e-9c1d-3e2f1a0b9c8d-and-more";
  ASSERT_TRUE(Halvorn::Registry::StoreUserUuid(lower.c_str()));
  EXPECT_EQ(GetOrCreateUserUuid(), lower);

  // A DWORD reads as its decimal text, which is shorter than a UUID: a new one replaces it.
  ForgetUserUuidForTest();
  // This reads as "12345", only 5 characters long.
  ASSERT_EQ(store::SetDword(store::Hive::kCurrentUser, kKey, "UserUUID", 12345), 0u);
  const std::string made = GetOrCreateUserUuid();
  EXPECT_TRUE(LooksLikeUuid(made));
  EXPECT_EQ(Stored(), made);
}

TEST_F(UserUuidTest, AStoreThatCannotBeWrittenStillGivesOneUuidPerProcess) {
  // Only writing fails. The later calls can return the same UUID only from memory, as the store
  // still holds none.
  platform::fault::Inject("regwrite", "", EACCES);
  const std::string first = GetOrCreateUserUuid();
  EXPECT_TRUE(LooksLikeUuid(first));
  EXPECT_EQ(Stored(), "(none)");
  EXPECT_EQ(GetOrCreateUserUuid(), first);
  EXPECT_EQ(GetOrCreateUserUuid(), first);
}

}  // namespace
}  // namespace tza::analytics
