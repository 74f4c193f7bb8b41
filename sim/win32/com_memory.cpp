// COM task memory: the allocator remembers its blocks, so that a free of a
// pointer it never gave out (or gave out and took back) is caught and recorded.
#include <objbase.h>
#include <windows.h>

#include <unordered_map>

#include "sim/core/sim_core.h"

namespace {
std::mutex g_mu;
std::unordered_map<void *, size_t> &blocks() {
  static auto *b = new std::unordered_map<void *, size_t>();
  return *b;
}

void foreign_free(void *p, const char *fn) {
  fprintf(stderr, "sim: %s of memory that CoTaskMemAlloc did not hand out (%p)\n", fn, p);
  if (sim::in_machine()) sim::append_record("com_errors", {{"error", std::string(fn) + " of foreign memory"}});
}
}  // namespace

extern "C" {

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
  if (auto e = sim::fault("com.alloc")) {
    (void)e;
    return nullptr;
  }
  void *p = malloc(cb ? cb : 1);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(g_mu);
  blocks()[p] = cb;
  return p;
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (!pv) return CoTaskMemAlloc(cb);
  std::lock_guard<std::mutex> g(g_mu);
  auto it = blocks().find(pv);
  if (it == blocks().end()) {
    foreign_free(pv, "CoTaskMemRealloc");
    return nullptr;
  }
  void *p = realloc(pv, cb ? cb : 1);
  if (!p) return nullptr;
  blocks().erase(it);
  blocks()[p] = cb;
  return p;
}

void WINAPI CoTaskMemFree(LPVOID pv) {
  if (!pv) return;
  {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = blocks().find(pv);
    if (it == blocks().end()) {
      foreign_free(pv, "CoTaskMemFree");
      return;
    }
    blocks().erase(it);
  }
  free(pv);
}

}  // extern "C"
