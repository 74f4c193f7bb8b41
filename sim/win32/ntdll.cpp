// The native system information the product reads from ntdll: the system's
// handle list and object names, over the machine's open-handle table
//   "open_handles": [{"pid": 1400, "path": "E:\\data\\orders.db", "handle": 64,
//                     "access": 1179785, "type": 37}]
// (handle, access and type default to 0x40 + 4 * its place, 0x120089 and the
// file type 37) and the "NUL" devices this process opened; a process that was
// ended holds none. DuplicateHandle of a listed handle gives an object whose
// name is the file's NT path: its volume's device followed by the rest of
// the path.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <windows.h>

#include "sim/win32/sim_win32.h"

namespace sim {
namespace {

const BYTE kFileType = 37;
const NTSTATUS kLengthMismatch = NTSTATUS(0xC0000004);

struct NulDevice : IoObject {
  USHORT value = 0;
  ~NulDevice() override;
};

std::mutex g_mu;
std::vector<USHORT> &own_nul_handles() {
  static auto *v = new std::vector<USHORT>();
  return *v;
}

NulDevice::~NulDevice() {
  std::lock_guard<std::mutex> g(g_mu);
  auto &v = own_nul_handles();
  v.erase(std::remove(v.begin(), v.end(), value), v.end());
}

struct NamedObject : Object {
  std::wstring name;
};

struct ListedHandle {
  DWORD pid;
  BYTE type;
  USHORT handle;
  DWORD access;
  std::string path;
};

std::vector<ListedHandle> listed_handles() {
  std::vector<ListedHandle> out;
  json table = description().value("open_handles", json::array());
  for (size_t i = 0; i < table.size(); ++i) {
    const json &h = table[i];
    if (process_terminated(h.value("pid", 0u))) continue;
    out.push_back({h.value("pid", 0u), BYTE(h.value("type", unsigned(kFileType))),
                   USHORT(h.value("handle", 0x40u + 4u * unsigned(i))), h.value("access", 0x120089u),
                   h.value("path", std::string())});
  }
  std::lock_guard<std::mutex> g(g_mu);
  for (USHORT v : own_nul_handles()) out.push_back({DWORD(getpid()), kFileType, v, GENERIC_READ, "NUL"});
  return out;
}

// The device of the volume the file lies on (the one mounted at the
// longest folder of its path, else its drive's), then the rest of the path.
std::wstring nt_name(const std::string &path) {
  if (path.size() < 2 || path[1] != ':') return from_utf8("\\Device\\Null");
  std::string mount;
  std::string device = volume_device(volume_of_path(path, &mount));
  size_t rest = mount.empty() ? 2 : mount.size() - 1;
  if (device.empty()) device = "\\Device\\Unknown";
  return from_utf8(device + path.substr(std::min(rest, path.size())));
}

}  // namespace

HANDLE open_nul_device() {
  auto device = std::make_shared<NulDevice>();
  HANDLE h = add_handle(device);
  std::lock_guard<std::mutex> g(g_mu);
  device->value = USHORT(reinterpret_cast<uintptr_t>(h));
  own_nul_handles().push_back(device->value);
  set_error(ERROR_SUCCESS);
  return h;
}

}  // namespace sim

using namespace sim;

extern "C" {

// Class 16: a 32-bit count, then (pointer-aligned) entries of the owner id,
// object type, flags, handle value, object address and granted access.
NTSTATUS WINAPI NtQuerySystemInformation(ULONG cls, PVOID buf, ULONG len, PULONG ret) {
  struct Entry {
    ULONG pid;
    BYTE type;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  struct List {
    ULONG count;
    Entry entries[1];
  };
  if (cls != 16) return NTSTATUS(0xC0000003);                    // STATUS_INVALID_INFO_CLASS
  if (fault("ntdll.query_system")) return NTSTATUS(0xC0000001);  // STATUS_UNSUCCESSFUL
  auto all = listed_handles();
  ULONG need = ULONG(offsetof(List, entries) + std::max<size_t>(all.size(), 1) * sizeof(Entry));
  if (ret) *ret = need;
  if (!buf || len < need) return kLengthMismatch;
  auto *list = static_cast<List *>(buf);
  memset(buf, 0, need);
  list->count = ULONG(all.size());
  for (size_t i = 0; i < all.size(); ++i)
    list->entries[i] = {
        all[i].pid, all[i].type, 0, all[i].handle, reinterpret_cast<PVOID>(uintptr_t(0x1000 + 16 * i)), all[i].access};
  return 0;
}

// Class 1: the object's name as a counted UTF-16 string followed by its text.
NTSTATUS WINAPI NtQueryObject(HANDLE h, ULONG cls, PVOID buf, ULONG len, PULONG ret) {
  struct Name {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
  };
  auto o = get<NamedObject>(h);
  if (cls != 1 || !o) return NTSTATUS(0xC0000008);  // STATUS_INVALID_HANDLE
  ULONG need = ULONG(sizeof(Name) + (o->name.size() + 1) * sizeof(WCHAR));
  if (ret) *ret = need;
  if (!buf || len < need) return kLengthMismatch;
  auto *n = static_cast<Name *>(buf);
  n->Buffer = reinterpret_cast<PWSTR>(n + 1);
  n->Length = USHORT(o->name.size() * sizeof(WCHAR));
  n->MaximumLength = USHORT(n->Length + sizeof(WCHAR));
  memcpy(n->Buffer, o->name.c_str(), (o->name.size() + 1) * sizeof(WCHAR));
  return 0;
}

BOOL WINAPI DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target, DWORD, BOOL,
                            DWORD) {
  auto pid = listed_process_pid(source_process);
  if (!pid || target_process != GetCurrentProcess() || !target) {
    if (last_error() == 0) set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  USHORT value = USHORT(reinterpret_cast<uintptr_t>(source));
  for (auto &l : listed_handles())
    if (l.pid == *pid && l.handle == value) {
      auto o = std::make_shared<NamedObject>();
      o->name = nt_name(l.path);
      *target = add_handle(o);
      return TRUE;
    }
  set_error(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // extern "C"

SIM_EXPORT("ntdll.dll", NtQuerySystemInformation);
SIM_EXPORT("ntdll.dll", NtQueryObject);
