#include "base/thread/tls.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/module/using.h"
#include "base/thread/thread.h"
#include "platform/critical_section.h"
#include "platform/thread.h"

namespace Halvorn::ThreadLocalStorage {

namespace {

struct UnmanagedValue {
  Slot* slot;
  void* value;
  Destructor destructor;
};
using UnmanagedList = std::vector<UnmanagedValue>;

// Guards the slot table and the unmanaged values; recursive, so that a destructor may use TLS.
platform::CriticalSection& SlotLock() {
  static platform::CriticalSection* lock = new platform::CriticalSection;
  return *lock;
}

Slot* g_slots[kMaxSlots];
int g_slot_count = 0;
// The values of threads without a record, by thread. Never freed: threads may end while the
// process's statics are destroyed.
std::unordered_map<platform::ThreadId, UnmanagedList>& Unmanaged() {
  static auto* values = new std::unordered_map<platform::ThreadId, UnmanagedList>;
  return *values;
}
int g_unmanaged_count = 0;

std::once_flag g_init_once;
pthread_key_t g_exit_key;  // its destructor is the thread-exit hook of unmanaged threads

void ReleaseModule() { Halvorn::Using::Release("Halvorn::ThreadLocalStorage"); }

pthread_key_t KeyOf(const Slot* slot) { return static_cast<pthread_key_t>(~slot->key.load(std::memory_order_acquire)); }

// Takes the remembered values of one thread off the list (under the lock).
UnmanagedList TakeUnmanaged(platform::ThreadId thread) {
  auto& values = Unmanaged();
  auto it = values.find(thread);
  if (it == values.end()) return {};
  UnmanagedList list = std::move(it->second);
  values.erase(it);
  g_unmanaged_count -= static_cast<int>(list.size());
  return list;
}

// Runs at the exit of a thread that stored values while it had no thread record. The values
// are destroyed without the lock held; one a destructor stores anew is remembered again, and
// the exit hook runs once more for it.
void OnThreadExit(void*) {
  UnmanagedList list;
  {
    platform::CriticalSectionGuard guard(SlotLock());
    list = TakeUnmanaged(platform::CurrentThreadId());
  }
  for (const UnmanagedValue& entry : list) {
    pthread_setspecific(KeyOf(entry.slot), nullptr);
    entry.destructor(entry.value);
  }
}

void InitializeOnce() {
  Halvorn::Thread::Initialize();
  pthread_key_create(&g_exit_key, OnThreadExit);
  Halvorn::Using::StaticModule("Halvorn::ThreadLocalStorage", &Shutdown, {"Halvorn::Memory", "Halvorn::Thread"});
  std::atexit(ReleaseModule);
}

// Remembers (or, for null, forgets) the calling unmanaged thread's value of `slot`.
void RememberUnmanaged(Slot* slot, void* value) {
  platform::ThreadId self = platform::CurrentThreadId();
  platform::CriticalSectionGuard guard(SlotLock());
  auto& values = Unmanaged();
  auto it = values.find(self);
  if (it != values.end()) {
    UnmanagedList& list = it->second;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].slot != slot) continue;
      if (value) {
        list[i].value = value;  // a new value of the same slot replaces the old entry
        list[i].destructor = slot->destructor;
      } else {
        list[i] = list.back();  // cleared: the caller owns the old value again
        list.pop_back();
        --g_unmanaged_count;
        if (list.empty()) values.erase(it);
      }
      return;
    }
  }
  if (!value) return;
  values[self].push_back({slot, value, slot->destructor});
  ++g_unmanaged_count;
  pthread_setspecific(g_exit_key, reinterpret_cast<void*>(1));
}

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
  pthread_key_t key = KeyOf(slot);
  void* old = pthread_getspecific(key);
  pthread_setspecific(key, value);
  if (!slot->destructor || (!value && !old) || Halvorn::Thread::GetCurrent()) return;
  RememberUnmanaged(slot, value);
}

void RunDestructors() {
  int count = 0;
  {
    platform::CriticalSectionGuard guard(SlotLock());
    // Every value of this thread is destroyed below: none is left for the exit hook.
    TakeUnmanaged(platform::CurrentThreadId());
    count = g_slot_count;
  }
  // Slots are only ever added, so the first `count` stay as they are without the lock.
  for (int i = 0; i < count; ++i) {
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
  std::unordered_map<platform::ThreadId, UnmanagedList> values;
  {
    platform::CriticalSectionGuard guard(SlotLock());
    values.swap(Unmanaged());
    g_unmanaged_count = 0;
  }
  for (const auto& [thread, list] : values)
    for (const UnmanagedValue& entry : list) entry.destructor(entry.value);
}

}  // namespace Halvorn::ThreadLocalStorage
