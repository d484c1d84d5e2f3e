// Thread-local slots with destructors, also for threads the thread module did not start.
//
// A slot is usually a static. Values set on threads started by Halvorn::Thread::Create have
// their destructors run when the entry returns; values set on other threads are remembered
// (at most 16 at a time) and destroyed when that thread exits. At most 128 slots. The module
// registers as "Halvorn::ThreadLocalStorage" (it depends on "Halvorn::Memory" and
// "Halvorn::Thread").
#pragma once

#include <atomic>
#include <cstdint>

namespace Halvorn::ThreadLocalStorage {

using Destructor = void (*)(void* value);
using Factory = void* (*)();

inline constexpr int kMaxSlots = 128;

struct Slot {
  std::atomic<uint32_t> key{0};  // the key inverted: 0 means not allocated
  Destructor destructor = nullptr;
};

// False when no more slots can be had.
bool Allocate(Slot* slot, Destructor destructor);
// The calling thread's value; when there is none (and `factory` is given) the factory makes
// one, which is stored and returned. The slot is allocated on first use with `destructor`.
void* Get(Slot* slot, Factory factory = nullptr, Destructor destructor = nullptr);
void Set(Slot* slot, void* value);
// Runs the calling thread's destructors (every slot with a destructor and a value) and clears
// those values; nothing is left for the thread's exit.
void RunDestructors();
// The unmanaged-thread values remembered now (for tests).
int UnmanagedCount();
// The module's shutdown: every remembered unmanaged value is destroyed.
void Shutdown();

}  // namespace Halvorn::ThreadLocalStorage
