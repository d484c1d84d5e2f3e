// The archive module's option block and module lock: the part of the module state that the setup
// core reaches (it turns repair on demand off at start-up). Both are created on first use.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"

namespace Zendra {

// Called by the checksum layer with the member's file name and a report when a member fails
// verification.
using VerifyFailureHook = void (*)(const char* file_name, const char* report);

struct ModuleOptions {
  uint32_t reserved = 0;
  // Loose files are looked up relative to it: the running module's folder (empty when it cannot
  // be determined).
  char baseDirectory[260] = {};
  char secondPath[260] = {};
  uint32_t verifyWithAttributes = 0;
  VerifyFailureHook verifyFailureHook = nullptr;
  uint8_t skipAttributes = 0;
  uint8_t noLastChanceRead = 0;
  // Nonzero: no repair on demand; table digest mismatches fail.
  uint8_t noRepair = 0;
};

// The process-wide option block; read and written under the module lock.
ModuleOptions& GetOptions();
// The module lock.
platform::CriticalSection& GetModuleLock();

}  // namespace Zendra
