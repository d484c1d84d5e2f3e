#include "base/thread/tls.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "base/module/using.h"
#include "base/thread/thread.h"
#include "platform/critical_section.h"
#include "platform/thread.h"

namespace Halvorn::ThreadLocalStorage {

namespace {

struct UnmanagedValue {
  platform::ThreadId thread_id;
  Slot* slot;
  void* value;
  Destructor destructor;
};

// Guards the slot table and the unmanaged list; recursive, so that a destructor may use TLS.
platform::CriticalSection& SlotLock() {
  static platform::CriticalSection* lock = new platform::CriticalSection;
  return *lock;
}

Slot* g_slots[kMaxSlots];
int g_slot_count = 0;
UnmanagedValue g_unmanaged[kMaxUnmanagedValues];
int g_unmanaged_count = 0;

std::once_flag g_init_once;
pthread_key_t g_exit_key;  // its destructor is the thread-exit hook of unmanaged threads

void ReleaseModule() { Halvorn::Using::Release("Halvorn::ThreadLocalStorage"); }

// Runs at the exit of a thread that stored values while it had no thread record.
void OnThreadExit(void*) {
  platform::ThreadId self = platform::CurrentThreadId();
  platform::CriticalSectionGuard guard(SlotLock());
  for (int i = 0; i < g_unmanaged_count;) {
    if (g_unmanaged[i].thread_id != self) {
      ++i;
      continue;
    }
    UnmanagedValue entry = g_unmanaged[i];
    g_unmanaged[i] = g_unmanaged[--g_unmanaged_count];  // the last entry fills the gap
    entry.destructor(entry.value);
  }
}

void InitializeOnce() {
  Halvorn::Thread::Initialize();
  pthread_key_create(&g_exit_key, OnThreadExit);
  Halvorn::Using::StaticModule("Halvorn::ThreadLocalStorage", &Shutdown, {"Halvorn::Memory", "Halvorn::Thread"});
  std::atexit(ReleaseModule);
}

pthread_key_t KeyOf(const Slot* slot) { return static_cast<pthread_key_t>(~slot->key.load(std::memory_order_acquire)); }

}  // namespace

bool Allocate(Slot* slot, Destructor destructor) {
  if (!slot) return false;
  std::call_once(g_init_once, InitializeOnce);
  platform::CriticalSectionGuard guard(SlotLock());
  if (slot->key.load() != 0) return true;
  if (g_slot_count >= kMaxSlots) return false;
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) return false;
  slot->destructor = destructor;
  g_slots[g_slot_count++] = slot;
  slot->key.store(~static_cast<uint32_t>(key), std::memory_order_release);
  return true;
}

void* Get(Slot* slot, Factory factory, Destructor destructor) {
  if (!slot) return nullptr;
  if (slot->key.load(std::memory_order_acquire) != 0) {
    void* value = pthread_getspecific(KeyOf(slot));
    if (value) return value;
  } else if (!Allocate(slot, destructor)) {
    return nullptr;
  }
  if (!factory) return nullptr;
  void* value = factory();
  Set(slot, value);
  return value;
}

void Set(Slot* slot, void* value) {
  if (!slot || slot->key.load(std::memory_order_acquire) == 0) return;
  pthread_setspecific(KeyOf(slot), value);
  if (!slot->destructor || !value || Halvorn::Thread::GetCurrent()) return;
  platform::ThreadId self = platform::CurrentThreadId();
  platform::CriticalSectionGuard guard(SlotLock());
  for (int i = 0; i < g_unmanaged_count; ++i) {
    if (g_unmanaged[i].thread_id == self && g_unmanaged[i].slot == slot) {
      g_unmanaged[i].value = value;  // a new value of the same slot replaces the old entry
      g_unmanaged[i].destructor = slot->destructor;
      return;
    }
  }
  if (g_unmanaged_count >= kMaxUnmanagedValues) return;  // not remembered
  g_unmanaged[g_unmanaged_count++] = {self, slot, value, slot->destructor};
  pthread_setspecific(g_exit_key, reinterpret_cast<void*>(1));
}

void RunDestructors() {
  platform::CriticalSectionGuard guard(SlotLock());
  for (int i = 0; i < g_slot_count; ++i) {
    Slot* slot = g_slots[i];
    if (!slot->destructor) continue;
    pthread_key_t key = KeyOf(slot);
    void* value = pthread_getspecific(key);
    if (!value) continue;
    pthread_setspecific(key, nullptr);
    slot->destructor(value);
  }
}

int UnmanagedCount() {
  platform::CriticalSectionGuard guard(SlotLock());
  return g_unmanaged_count;
}

void Shutdown() {
  platform::CriticalSectionGuard guard(SlotLock());
  while (g_unmanaged_count > 0) {
    UnmanagedValue entry = g_unmanaged[--g_unmanaged_count];
    entry.destructor(entry.value);
  }
}

}  // namespace Halvorn::ThreadLocalStorage
