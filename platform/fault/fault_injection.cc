#include "platform/fault/fault_injection.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform::fault {
namespace {

struct Fault {
  std::string op;
  std::string prefix;
  int err = 0;
  bool has_value = false;
  uint64_t value = 0;
};

struct Table {
  std::mutex mu;
  std::vector<Fault> faults;
};

std::atomic<bool> g_armed{false};
std::once_flag g_env_once;

Table& table() {
  static Table* t = new Table;
  return *t;
}

bool Covers(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return true;
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

void Add(Fault f) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.faults.push_back(std::move(f));
  g_armed.store(true, std::memory_order_release);
}

// Entries handed down by a parent process ("op:errno:prefix" per line), only under the sandbox.
void LoadEnvironment() {
  const char* text = std::getenv("CORVALE_FAULTS");
  if (!text || !std::getenv("TESSALINE_SANDBOX")) return;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    int err = std::atoi(std::string(line.substr(a + 1, b - a - 1)).c_str());
    if (err <= 0) continue;
    Add(Fault{std::string(line.substr(0, a)), std::string(line.substr(b + 1)), err, false, 0});
  }
}

template <typename F>
bool Find(std::string_view op, std::string_view path, bool want_value, F&& take) {
  std::call_once(g_env_once, LoadEnvironment);
  if (!g_armed.load(std::memory_order_acquire)) return false;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  for (auto it = t.faults.rbegin(); it != t.faults.rend(); ++it) {
    if (it->has_value != want_value) continue;
    if ((it->op == op || it->op == "*") && Covers(it->prefix, path)) {
      take(*it);
      return true;
    }
  }
  return false;
}

}  // namespace

void Inject(std::string_view op, std::string_view prefix, int err) {
  std::call_once(g_env_once, LoadEnvironment);
  Add(Fault{std::string(op), std::string(prefix), err, false, 0});
}

void InjectValue(std::string_view op, std::string_view prefix, uint64_t value) {
  std::call_once(g_env_once, LoadEnvironment);
  Add(Fault{std::string(op), std::string(prefix), 0, true, value});
}

void Clear() {
  std::call_once(g_env_once, LoadEnvironment);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.faults.clear();
  g_armed.store(false, std::memory_order_release);
}

int Check(std::string_view op, std::string_view path) {
  int err = 0;
  Find(op, path, false, [&](const Fault& f) { err = f.err; });
  return err;
}

bool CheckValue(std::string_view op, std::string_view path, uint64_t* value) {
  return Find(op, path, true, [&](const Fault& f) { *value = f.value; });
}

std::string EnvironmentText() {
  std::call_once(g_env_once, LoadEnvironment);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  std::string out;
  for (const Fault& f : t.faults) {
    if (f.has_value) continue;
    out += f.op + ":" + std::to_string(f.err) + ":" + f.prefix + "\n";
  }
  return out;
}

}  // namespace platform::fault
