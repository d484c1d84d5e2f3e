// Small helpers of the network library: decimal and hexadecimal conversions, ASCII
// case-insensitive comparison, the library's heap entry points, the monotonic clock,
// intrusive reference counting and owned byte buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace tzl {

// Monotonic time in nanoseconds; every time-out and duration of the library counts in it.
uint64_t MonotonicNow();

// Test hook: replaces the clock (nullptr restores the system clock).
using MonotonicClockFn = uint64_t (*)();
void SetMonotonicClockForTesting(MonotonicClockFn fn);

// Value 0..15 of a hexadecimal digit, -1 for any other character.
int HexDigitValue(int c);
// Lower-case hexadecimal digit of the low four bits of value.
char HexDigit(unsigned value);

// Decimal digits of value into [buffer, end) without terminator; 0 when they do not fit.
size_t FormatDecimal(char* buffer, const char* end, uint64_t value);
size_t FormatDecimalUnbounded(char* buffer, uint64_t value);

// Reads the leading decimal digits; returns how many were consumed. The value wraps on
// overflow (callers that read outside input check the digit count).
size_t ParseDecimal(uint64_t* out, const char* text, size_t length);
size_t ParseDecimalZ(uint64_t* out, const char* text);

// Lower-case hexadecimal without leading zeros ("0" for zero); 0 when it does not fit.
size_t FormatHex(char* buffer, const char* end, uint64_t value);
size_t FormatHexUnbounded(char* buffer, uint64_t value);

// Two lower-case digits per byte, high nibble first, no terminator; returns 2 * count.
size_t HexEncode(const void* data, size_t count, char* buffer);
bool IsHexString(const char* text, const char* end);
// Pairs of digits to bytes; 0 on a bad digit or an odd length.
size_t HexDecode(const char* text, void* buffer, const char* end);

int StrCaseCmp(const char* a, const char* b);
int StrNCaseCmp(const char* a, const char* b, size_t n);

// The library's heap: sizes are raised to a multiple of 8.
void* Allocate(size_t size);
void Free(void* block);

// Intrusive count base: a 32-bit count right after the dispatch pointer, changed with
// atomic operations; the deletion policy runs when a release brings the count to 0.
// New objects start at 0; the first handle adds the first reference.
struct RefCountOperatorDelete {
  template <class T>
  static void Destroy(T* object) {
    delete object;
  }
};

template <class T, class DeletePolicy = RefCountOperatorDelete>
class RefCountBase {
 public:
  RefCountBase() = default;
  RefCountBase(const RefCountBase&) : m_refCount(0) {}
  RefCountBase& operator=(const RefCountBase&) { return *this; }
  virtual ~RefCountBase() = default;

  void AddRef() const { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      DeletePolicy::Destroy(static_cast<T*>(const_cast<RefCountBase*>(this)));
    }
  }
  int32_t RefCount() const { return m_refCount.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<int32_t> m_refCount{0};
};

// Handle holding one reference on an intrusively counted object.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(T* p) : m_p(p) {  // NOLINT: implicit from a raw object, as handles are made
    if (m_p) m_p->AddRef();
  }
  RefPtr(const RefPtr& o) : RefPtr(o.m_p) {}
  RefPtr(RefPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  template <class U>
  RefPtr(const RefPtr<U>& o) : RefPtr(o.get()) {}
  ~RefPtr() {
    if (m_p) m_p->Release();
  }
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  void reset() { RefPtr().swap(*this); }
  void swap(RefPtr& o) noexcept { std::swap(m_p, o.m_p); }
  friend bool operator==(const RefPtr& a, const RefPtr& b) { return a.m_p == b.m_p; }

 private:
  T* m_p = nullptr;
};

// An owned byte buffer from the library's heap.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t size) : m_data(static_cast<uint8_t*>(size ? Allocate(size) : nullptr)), m_size(size) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : m_data(std::exchange(o.m_data, nullptr)), m_size(std::exchange(o.m_size, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Free(m_data);
      m_data = std::exchange(o.m_data, nullptr);
      m_size = std::exchange(o.m_size, 0);
    }
    return *this;
  }
  ~Buffer() { Free(m_data); }

  uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_data == nullptr; }

 private:
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
};

// Move-assigns an owned byte buffer: the target's old storage is freed, the source is left empty.
void MoveBuffer(Buffer& target, Buffer& source);

}  // namespace tzl
