#include "net/proxy/pac_runner.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "duktape.h"
#include "net/base/util.h"
#include "net/proxy/pac_helpers.js.h"
#include "net/proxy/user_proxy_config.h"

namespace tzl::pac {

// Each block of a heap carries its size and its links ahead of it, so the heap's use can be
// counted and a heap stopped in the middle of its work freed without the engine.
struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;
};

// Everything one heap's callbacks need: the deadline, the memory budget, the environment and
// the heap's blocks.
struct HeapContext {
  uint64_t deadline = 0;
  size_t limit = 0;
  size_t used = 0;
  bool timedOut = false;
  bool outOfMemory = false;
  const PacEnvironment* environment = nullptr;
  duk_context* ctx = nullptr;
  BlockHeader* blocks = nullptr;
};

// Past the deadline the script is stopped for good: a fatal error unwinds out of the engine,
// which no script can catch, and the heap is abandoned.
void StopWhenLate(HeapContext* c) {
  if (!c->ctx) return;
  if (c->timedOut || MonotonicNow() >= c->deadline) {
    c->timedOut = true;
    duk_fatal(c->ctx, "execution timeout");
  }
}

bool ExecTimeoutCheck(void* udata) {
  if (udata) StopWhenLate(static_cast<HeapContext*>(udata));
  return false;
}

}  // namespace tzl::pac

namespace tzl {

namespace {

using pac::BlockHeader;
using pac::HeapContext;

HeapContext* Context(void* udata) { return static_cast<HeapContext*>(udata); }

void Link(HeapContext* c, BlockHeader* h) {
  h->prev = nullptr;
  h->next = c->blocks;
  if (c->blocks) c->blocks->prev = h;
  c->blocks = h;
}

void Unlink(HeapContext* c, BlockHeader* h) {
  if (h->prev) {
    h->prev->next = h->next;
  } else {
    c->blocks = h->next;
  }
  if (h->next) h->next->prev = h->prev;
}

void* HeapAlloc(void* udata, duk_size_t size) {
  HeapContext* c = Context(udata);
  pac::StopWhenLate(c);
  if (size == 0) return nullptr;
  if (size > c->limit || c->used > c->limit - size) {
    c->outOfMemory = true;
    return nullptr;
  }
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!h) return nullptr;
  h->size = size;
  Link(c, h);
  c->used += size;
  return h + 1;
}

void HeapFree(void* udata, void* ptr) {
  if (!ptr) return;
  HeapContext* c = Context(udata);
  auto* h = static_cast<BlockHeader*>(ptr) - 1;
  Unlink(c, h);
  c->used -= h->size;
  std::free(h);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return HeapAlloc(udata, size);
  if (size == 0) {
    HeapFree(udata, ptr);
    return nullptr;
  }
  HeapContext* c = Context(udata);
  pac::StopWhenLate(c);
  auto* h = static_cast<BlockHeader*>(ptr) - 1;
  const size_t old = h->size;
  if (size > old && (size - old > c->limit || c->used > c->limit - (size - old))) {
    c->outOfMemory = true;
    return nullptr;
  }
  Unlink(c, h);
  auto* n = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + size));
  if (!n) {
    Link(c, h);
    return nullptr;
  }
  Link(c, n);
  c->used = c->used - old + size;
  n->size = size;
  return n + 1;
}

// Frees every block of a heap the engine can no longer be trusted with.
void FreeAbandoned(HeapContext* c) {
  while (c->blocks) {
    BlockHeader* h = c->blocks;
    c->blocks = h->next;
    std::free(h);
  }
  c->used = 0;
}

HeapContext* ContextOf(duk_context* ctx) {
  duk_memory_functions f;
  duk_get_memory_functions(ctx, &f);
  return Context(f.udata);
}

// Native helpers stop a script that has run out of time before doing anything.
void CheckDeadline(duk_context* ctx) { pac::StopWhenLate(ContextOf(ctx)); }

std::string ResolveIPv4(const PacEnvironment& env, const std::string& host) {
  ResolveRequest request;
  request.family = NET_ADDR_NONE;
  request.hostName = host;
  request.service = "80";
  std::vector<ResolvedAddress> list;
  if (env.resolve(request, &list) != NET_OK) return "";
  for (ResolvedAddress& a : list) {
    if (a.address.family != NET_ADDR_INET4) continue;
    a.address.port = 0;
    char text[64];
    a.address.ToText(text, sizeof text);
    return text;
  }
  return "";
}

duk_ret_t DnsResolve(duk_context* ctx) {
  CheckDeadline(ctx);
  const std::string host = duk_safe_to_string(ctx, 0);
  const std::string address = host.empty() ? "" : ResolveIPv4(*ContextOf(ctx)->environment, host);
  if (address.empty()) {
    duk_push_null(ctx);
  } else {
    duk_push_string(ctx, address.c_str());
  }
  return 1;
}

duk_ret_t MyIpAddress(duk_context* ctx) {
  CheckDeadline(ctx);
  const std::string address = ContextOf(ctx)->environment->myAddress();
  duk_push_string(ctx, address.c_str());
  return 1;
}

duk_ret_t ShExpMatch(duk_context* ctx) {
  CheckDeadline(ctx);
  const std::string text = duk_safe_to_string(ctx, 0);
  const std::string pattern = duk_safe_to_string(ctx, 1);
  duk_push_boolean(ctx, PacShellMatch(text, pattern));
  return 1;
}

duk_ret_t PacNow(duk_context* ctx) {
  duk_push_number(ctx, static_cast<double>(ContextOf(ctx)->environment->now()));
  return 1;
}

std::string FirstInterfaceAddress() {
  ifaddrs* list = nullptr;
  std::string out = "127.0.0.1";
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) {
      out = text;
      break;
    }
  }
  freeifaddrs(list);
  return out;
}

// Under a protected call: helpers, script, then FindProxyForURL(url, host) left on the stack.
struct CallArgs {
  const std::string* script;
  const std::string* url;
  const std::string* host;
};

duk_ret_t RunInHeap(duk_context* ctx, void* udata) {
  auto* args = static_cast<CallArgs*>(udata);
  duk_push_global_object(ctx);
  const struct {
    const char* name;
    duk_c_function fn;
    duk_idx_t nargs;
  } natives[] = {{"dnsResolve", DnsResolve, 1},
                 {"myIpAddress", MyIpAddress, 0},
                 {"shExpMatch", ShExpMatch, 2},
                 {"__pacNow", PacNow, 0}};
  for (const auto& n : natives) {
    duk_push_c_function(ctx, n.fn, n.nargs);
    duk_put_prop_string(ctx, -2, n.name);
  }
  duk_pop(ctx);
  duk_eval_string_noresult(ctx, pac::kHelperScript);
  duk_push_string(ctx, "proxy.pac");
  duk_compile_lstring_filename(ctx, 0, args->script->data(), args->script->size());
  duk_call(ctx, 0);
  duk_pop(ctx);
  if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) {
    (void)duk_type_error(ctx, "the script defines no FindProxyForURL");
  }
  duk_push_lstring(ctx, args->url->data(), args->url->size());
  duk_push_lstring(ctx, args->host->data(), args->host->size());
  duk_call(ctx, 2);
  if (!duk_is_string(ctx, -1)) (void)duk_type_error(ctx, "FindProxyForURL answered with no string");
  return 1;
}

}  // namespace

const char* PacStatusName(PacStatus status) {
  switch (status) {
    case PacStatus::kOk:
      return "ok";
    case PacStatus::kScriptError:
      return "script error";
    case PacStatus::kTimedOut:
      return "timed out";
    case PacStatus::kOutOfMemory:
      return "out of memory";
  }
  return "unknown";
}

PacStatus RunPacScript(const std::string& script, const std::string& url, const std::string& host,
                       const PacLimits& limits, const PacEnvironment& environment, std::string* result,
                       std::string* error) {
  result->clear();
  error->clear();
  PacEnvironment env = environment;
  if (!env.resolve) env.resolve = &SystemResolve;
  if (!env.myAddress) env.myAddress = &FirstInterfaceAddress;
  if (!env.now) env.now = [] { return time(nullptr); };
  HeapContext context;
  context.deadline = MonotonicNow() + limits.callTimeout;
  context.limit = limits.memoryLimit;
  context.environment = &env;
  // No fatal handler of our own: the engine's throws a fatal exception that unwinds through it.
  duk_context* ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, &context, nullptr);
  if (!ctx) {
    FreeAbandoned(&context);
    *error = "no heap";
    return PacStatus::kOutOfMemory;
  }
  context.ctx = ctx;
  PacStatus status = PacStatus::kOk;
  try {
    CallArgs args{&script, &url, &host};
    if (duk_safe_call(ctx, RunInHeap, &args, 0, 1) == DUK_EXEC_SUCCESS) {
      duk_size_t n = 0;
      const char* text = duk_get_lstring(ctx, -1, &n);
      result->assign(text ? text : "", n);
    } else {
      *error = duk_safe_to_string(ctx, -1);
      status = context.outOfMemory ? PacStatus::kOutOfMemory : PacStatus::kScriptError;
    }
    duk_pop(ctx);
    duk_destroy_heap(ctx);
  } catch (const std::runtime_error& e) {
    // Stopped for its time, or the engine failed: its heap is dropped without it.
    *error = e.what();
    result->clear();
    status = context.timedOut ? PacStatus::kTimedOut : PacStatus::kScriptError;
    FreeAbandoned(&context);
  }
  return status;
}

std::string PacResultToProxyList(const std::string& result, bool* direct) {
  *direct = false;
  std::string list;
  size_t pos = 0;
  while (pos <= result.size()) {
    size_t end = result.find(';', pos);
    if (end == std::string::npos) end = result.size();
    std::string entry = result.substr(pos, end - pos);
    pos = end + 1;
    size_t b = entry.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    entry = entry.substr(b);
    size_t space = entry.find_first_of(" \t");
    std::string kind = entry.substr(0, space);
    for (char& c : kind) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string target;
    if (space != std::string::npos) {
      target = entry.substr(space);
      size_t tb = target.find_first_not_of(" \t");
      size_t te = target.find_last_not_of(" \t\r\n");
      target = tb == std::string::npos ? "" : target.substr(tb, te - tb + 1);
    }
    if (kind == "DIRECT") {
      if (list.empty()) *direct = true;
      break;
    }
    if ((kind == "PROXY" || kind == "HTTP") && !target.empty() && target.find_first_of(" \t;=") == std::string::npos) {
      if (!list.empty()) list += ';';
      list += target;
    }
  }
  return list;
}

bool PacShellMatch(const std::string& text, const std::string& pattern) { return WildcardMatch(text, pattern, true); }

}  // namespace tzl
