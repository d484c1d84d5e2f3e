// Driver stacks and dispatch. Stacks share nodes by counted references; a node never changes
// after it is pushed. The default stack starts as one node of the lazy start driver, which is
// replaced by the started drivers (null driver, POSIX driver) on the first request or push.
//
// Every request reads the default stack's top and takes a reference to it without a lock; its
// changes are serialised by one lock. A top the default stack replaces is kept for the process's
// life (changes are rare: a driver installed or removed), so a reader that loaded it just before
// the change still takes its reference on a live node.
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/file/file.h"
#include "base/module/using.h"

namespace Halvorn::File {
namespace {

// Serialises changes of the default stack; recursive, so that a change may start the stack.
std::recursive_mutex g_default_mu;
Stack* g_default = nullptr;
// The started drivers (POSIX over null) while the layer is started; one reference.
StackNode* g_started = nullptr;
std::atomic<const Driver*> g_streaming{nullptr};

void AddRef(StackNode* node) {
  if (node) node->refs.fetch_add(1, std::memory_order_relaxed);
}

// The tops the default stack replaced, each with the reference the stack had.
std::vector<StackNode*>& Retired() {
  static auto* retired = new std::vector<StackNode*>;
  return *retired;
}

bool LazyStart(Stack* stack, Request* request);

const Driver& LazyDriver() {
  static const Driver d = [] {
    Driver x;
    for (Handler& h : x.handlers) h = LazyStart;
    return x;
  }();
  return d;
}

// The started drivers, made on first need; one reference for the caller (under g_default_mu).
StackNode* StartedDrivers() {
  if (!g_started) g_started = NewStackNode(&PosixDriver(), NewStackNode(&NullDriver(), nullptr));
  AddRef(g_started);
  return g_started;
}

// A default stack that is still the lazy start driver becomes the started drivers (under
// g_default_mu).
void StartDefault() {
  StackNode* top = g_default->top();
  if (top && top->identity == &LazyDriver()) g_default->Attach(StartedDrivers());
}

// Starts the default stack and runs the pending request on the started drivers: the request has
// passed every node above this one already.
bool LazyStart(Stack* /*stack*/, Request* request) {
  Stack started;
  {
    std::lock_guard<std::recursive_mutex> lock(g_default_mu);
    StartDefault();
    started.Attach(StartedDrivers());
  }
  return Dispatch(&started, request);
}

bool NullHandler(Stack*, Request*) { return false; }
bool NullShutdown(Stack*, Request*) { return true; }

}  // namespace

StackNode* NewStackNode(const Driver* driver, StackNode* next) {
  auto* node = new StackNode;
  for (int i = 0; i < kHandlerCount; ++i) node->handlers[i] = driver->handlers[i];
  node->identity = driver;
  node->next = next;
  return node;
}

const Driver& NullDriver() {
  static const Driver d = [] {
    Driver x;
    for (Handler& h : x.handlers) h = NullHandler;
    x.handlers[kOpShutdown / 4] = NullShutdown;
    return x;
  }();
  return d;
}

void Stack::InitDefault() {
  Stack* def = GetDefaultStack();
  if (this != def) Assign(def->top());
}

void Stack::InitBelowStreaming() {
  InitDefault();
  if (StackNode* s = FindStreamingNode()) Assign(s->next);
}

void Stack::Replace(StackNode* node) {
  StackNode* old = top_.exchange(node, std::memory_order_acq_rel);
  if (!shared_) {
    FileStack::Release(old);
  } else if (old) {
    Retired().push_back(old);  // a reader may hold the pointer without a reference yet
  }
}

void Stack::Assign(StackNode* node) {
  AddRef(node);
  Attach(node);
}

void Stack::CopyFrom(const Stack& other) { Assign(other.top()); }

void Stack::Attach(StackNode* node) {
  std::unique_lock<std::recursive_mutex> lock(g_default_mu, std::defer_lock);
  if (shared_) lock.lock();
  Replace(node);
}

void Stack::Release() { Attach(nullptr); }

void Stack::Push(const Driver* driver) {
  std::unique_lock<std::recursive_mutex> lock(g_default_mu, std::defer_lock);
  if (shared_) {
    lock.lock();
    // Below a pushed node the lazy driver would pass every request back to the top.
    StartDefault();
  }
  StackNode* below = top();
  AddRef(below);
  Replace(NewStackNode(driver, below));
}

bool Stack::PushUnique(const Driver* driver) {
  std::unique_lock<std::recursive_mutex> lock(g_default_mu, std::defer_lock);
  if (shared_) lock.lock();
  for (StackNode* n = top(); n; n = n->next)
    if (n->identity == driver) return false;
  Push(driver);
  return true;
}

bool Stack::Remove(const Driver* driver) {
  std::unique_lock<std::recursive_mutex> lock(g_default_mu, std::defer_lock);
  if (shared_) lock.lock();
  StackNode* node = top();
  if (!node || node->identity != driver) return false;
  Assign(node->next);
  return true;
}

void Stack::PushWin32Driver() { Push(&PosixDriver()); }

StackNode* Stack::FindStreamingNode() const {
  const Driver* streaming = g_streaming.load();
  if (!streaming) return nullptr;
  for (StackNode* n = top(); n; n = n->next) {
    if (n->identity == streaming) return n;
  }
  return nullptr;
}

void SetStreamingDriver(const Driver* driver) { g_streaming.store(driver); }

static bool DispatchFrom(StackNode* first, Request* request) {
  if (request->op >= kHandlerCount * 4 || request->op % 4 != 0) return false;
  for (StackNode* n = first; n; n = n->next) {
    if (Handler h = n->handlers[request->op / 4]) {
      Stack here;
      here.Assign(n);
      return h(&here, request);
    }
  }
  return false;
}

bool Dispatch(Stack* stack, Request* request) {
  Stack hold;
  hold.CopyFrom(*stack);
  return DispatchFrom(hold.top(), request);
}

bool DispatchNext(Stack* stack, Request* request) {
  return stack->top() ? DispatchFrom(stack->top()->next, request) : false;
}

void ReleaseFileModule() { Halvorn::Using::Release("Halvorn::File"); }

Stack* GetDefaultStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* def = new Stack;
    def->shared_ = true;
    def->top_.store(NewStackNode(&LazyDriver(), nullptr), std::memory_order_release);
    g_default = def;
    // The module's shutdown runs once its last use is released (at exit).
    Halvorn::Using::StaticModule("Halvorn::File", &Shutdown, {"Halvorn::Memory", "Halvorn::ThreadLocalStorage"});
    std::atexit(ReleaseFileModule);
  });
  return g_default;
}

void Shutdown() {
  Request r;
  r.op = kOpShutdown;
  Stack s;
  s.InitDefault();
  if (s.top() && s.top()->identity != &LazyDriver()) Dispatch(&s, &r);
  s.Release();
  Stack* def = GetDefaultStack();
  std::lock_guard<std::recursive_mutex> lock(g_default_mu);
  // A later request starts the layer again.
  def->Attach(NewStackNode(&LazyDriver(), nullptr));
  FileStack::Release(g_started);
  g_started = nullptr;
}

}  // namespace Halvorn::File

namespace FileStack {
void Release(Halvorn::File::StackNode* node) {
  while (node && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Halvorn::File::StackNode* next = node->next;
    delete node;
    node = next;
  }
}
}  // namespace FileStack
