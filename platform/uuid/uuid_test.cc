/*
 * Checks the layout on fixed bytes, then the marked bits and uniqueness on 200 random UUIDs.
 */
#include "platform/uuid/uuid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Uuid, TextIsUpperCaseVersionFourWithTheVariantBits) {
  const uint8_t fixed[kUuidBytes] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(FormatUuid(fixed), "00112233-4455-6677-8899-AABBCCDDEEFF");

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string text = CreateUuidText();
    ASSERT_EQ(text.size(), kUuidTextLength);
    for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[at], '-') << text;
    // Byte 6 starts after 12 digits and 2 dashes, at index 14.
    EXPECT_EQ(text[14], '4') << text;
    // Byte 8 starts after 16 digits and 3 dashes; its top bits 10 leave 8, 9, A or B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace platform
