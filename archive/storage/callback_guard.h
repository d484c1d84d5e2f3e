// A call made when the guard goes out of scope (unless cancelled first); exceptions the
// function throws are swallowed. The storage unit releases staging slots with it.
#pragma once

#include <cstdint>

namespace Halvorn {

class CallbackGuard {
 public:
  using Function = void (*)(void* object, int32_t argument);

  CallbackGuard(Function function, void* object, int32_t argument)
      : m_function(function), m_object(object), m_argument(argument) {}
  ~CallbackGuard() { Invoke(); }
  CallbackGuard(const CallbackGuard&) = delete;
  CallbackGuard& operator=(const CallbackGuard&) = delete;

  // Calls the function once; later calls (and the one at scope exit) do nothing.
  void Invoke() {
    if (m_cancelled || !m_function) return;
    m_cancelled = true;
    try {
      m_function(m_object, m_argument);
    } catch (...) {
    }
  }
  void Cancel() { m_cancelled = true; }

 private:
  bool m_cancelled = false;
  Function m_function;
  void* m_object;
  int32_t m_argument;
};

}  // namespace Halvorn
