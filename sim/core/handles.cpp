// Per-process handle table and per-thread last error.
#include "sim/core/sim_core.h"

#include <unordered_map>

namespace sim {
namespace {
// Guards g_handles and g_next together.
std::mutex g_handles_mu;
// Never destroyed: a thread still running while the process exits must not
// find the table freed.
std::unordered_map<uintptr_t, std::shared_ptr<Object>> &g_handles =
    *new std::unordered_map<uintptr_t, std::shared_ptr<Object>>();
// Handle values start at 0x100 and grow by 4 with each add; removal does not lower g_next, so a
// closed value is not handed out again.
uintptr_t g_next = 0x100;
// Kept per thread, so set_error and last_error touch only the calling thread's copy.
thread_local DWORD t_last_error = 0;
}  // namespace

HANDLE add_handle(std::shared_ptr<Object> obj) {
  std::lock_guard<std::mutex> g(g_handles_mu);
  uintptr_t v = g_next;
  g_next += 4;
  g_handles[v] = std::move(obj);
  return reinterpret_cast<HANDLE>(v);
}

std::shared_ptr<Object> get_object(HANDLE h) {
  std::lock_guard<std::mutex> g(g_handles_mu);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  return it == g_handles.end() ? nullptr : it->second;
}

// Several handles may hold one object; on_close runs only when no other handle in the table still
// holds it.
bool remove_handle(HANDLE h) {
  std::shared_ptr<Object> obj;
  {
    std::lock_guard<std::mutex> g(g_handles_mu);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == g_handles.end()) return false;
    obj = std::move(it->second);
    g_handles.erase(it);
  }
  bool last = true;
  {
    std::lock_guard<std::mutex> g(g_handles_mu);
    for (auto &kv : g_handles)
      if (kv.second == obj) last = false;
  }
  if (last) obj->on_close();
  return true;
}

// Each handle adds what its object's counted() returns, so objects can be left out of the total.
size_t handle_count() {
  std::lock_guard<std::mutex> g(g_handles_mu);
  size_t n = 0;
  for (auto &kv : g_handles) n += kv.second->counted();
  return n;
}

void set_error(DWORD e) { t_last_error = e; }
DWORD last_error() { return t_last_error; }

}  // namespace sim
