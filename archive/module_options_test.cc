/*
 * Checks, under the module lock, that repeated calls hand out the same option block and that an
 * untouched block holds its defaults, with the base directory equal to what the system call
 * reports for the running module.
 */
#include "archive/module_options.h"

#include <string>

#include <gtest/gtest.h>

#include "base/process/process.h"

namespace Zendra {
namespace {

TEST(ModuleOptions, DefaultsAndOneSharedBlock) {
  platform::CriticalSectionGuard guard(GetModuleLock());
  ModuleOptions& options = GetOptions();
  EXPECT_EQ(&options, &GetOptions());
  char folder[260];
  ASSERT_TRUE(Halvorn::System::GetModuleDirectory(folder, sizeof folder));
  EXPECT_EQ(std::string(options.baseDirectory), folder);
  EXPECT_EQ(options.secondPath[0], '\0');
  EXPECT_EQ(options.verifyWithAttributes, 0u);
  EXPECT_EQ(options.verifyFailureHook, nullptr);
  EXPECT_EQ(options.skipAttributes, 0);
  EXPECT_EQ(options.noLastChanceRead, 0);
  EXPECT_EQ(options.noRepair, 0);
}

}  // namespace
}  // namespace Zendra
