// Driver stacks and dispatch. Stacks share nodes by counted references; a node never changes
// after it is pushed. The default stack starts as one node of the lazy start driver, which
// builds the real stack (null driver, POSIX driver) on the first request.
#include <cstdlib>
#include <mutex>

#include "base/file/file.h"
#include "base/module/using.h"

namespace Halvorn::File {
namespace {

std::mutex g_default_mu;
Stack* g_default = nullptr;
std::atomic<const Driver*> g_streaming{nullptr};

void AddRef(StackNode* node) {
  if (node) node->refs.fetch_add(1, std::memory_order_relaxed);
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

// Builds the real default stack and runs the pending request on it.
bool LazyStart(Stack* /*stack*/, Request* request) {
  {
    std::lock_guard<std::mutex> lock(g_default_mu);
    if (g_default->top() && g_default->top()->identity == &LazyDriver()) {
      StackNode* null_node = NewStackNode(&NullDriver(), nullptr);
      StackNode* posix_node = NewStackNode(&PosixDriver(), null_node);
      g_default->Attach(posix_node);
    }
  }
  Stack s;
  s.InitDefault();
  return Dispatch(&s, request);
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
  std::lock_guard<std::mutex> lock(g_default_mu);
  Assign(def->top());
}

void Stack::InitBelowStreaming() {
  InitDefault();
  if (StackNode* s = FindStreamingNode()) Assign(s->next);
}

void Stack::Assign(StackNode* node) {
  AddRef(node);
  StackNode* old = top_;
  top_ = node;
  FileStack::Release(old);
}

void Stack::CopyFrom(const Stack& other) { Assign(other.top_); }

void Stack::Attach(StackNode* node) {
  StackNode* old = top_;
  top_ = node;
  FileStack::Release(old);
}

void Stack::Release() {
  StackNode* old = top_;
  top_ = nullptr;
  FileStack::Release(old);
}

void Stack::Push(const Driver* driver) {
  AddRef(top_);
  Attach(NewStackNode(driver, top_));
}

void Stack::PushWin32Driver() { Push(&PosixDriver()); }

StackNode* Stack::FindStreamingNode() const {
  const Driver* streaming = g_streaming.load();
  if (!streaming) return nullptr;
  for (StackNode* n = top_; n; n = n->next) {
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
    g_default = new Stack;
    g_default->Attach(NewStackNode(&LazyDriver(), nullptr));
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
  GetDefaultStack();
  std::lock_guard<std::mutex> lock(g_default_mu);
  // A later request starts the layer again.
  g_default->Attach(NewStackNode(&LazyDriver(), nullptr));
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
