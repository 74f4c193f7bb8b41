// kernel32: errors, process identity and exit, environment, modules, system
// information, memory, strings and debugger output.
#include <windows.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

#include "processors.h"
#include "sim/win32/sim_win32.h"

using sim::json;

namespace sim {

// The simulated process's bitness comes only from SIM_PROCESS_BITS. Exactly 32 gives 32; if the
// variable is unset, or holds any other number or any text, the result is 64.
int process_bits() {
  const char *b = getenv("SIM_PROCESS_BITS");
  return (b && atoi(b) == 32) ? 32 : 64;
}

// Outside a machine the result is 64-bit. Inside one, the description's /os/arch decides: only
// "x86" makes it 32-bit, and a missing entry reads as "x64".
bool machine_is_64() {
  if (!in_machine()) return true;
  return description().value("/os/arch"_json_pointer, std::string("x64")) != "x86";
}

namespace {
// All threads share this table, guarded by mu. The exports map is filled by register_export and
// consulted when a simulated module is looked up or asked for a procedure. The loaded map ties
// each dlopen handle of a native DLL to the single module handle handed out for it and its
// LoadLibrary count, so repeated loads reuse one handle.
struct ModuleTable {
  std::mutex mu;
  std::map<std::string, std::map<std::string, void *>> exports;  // module (lower) -> name -> fn
  std::map<void *, std::pair<HMODULE, int>> loaded;                // dlopen handle -> module, load count
};
// The table is allocated once and never deleted, so no exit-time destructor runs on it, whatever
// order other statics are destroyed in.
ModuleTable &modules() {
  static auto *t = new ModuleTable();
  return *t;
}

// The name field is set for every module. The path and dl fields are set only for a native DLL
// dlopened from the machine's files.
struct ModuleObject : Object {
  std::string name;  // lower-case file name of a simulated module
  std::string path;  // Windows path of a module loaded from the machine's files
  void *dl = nullptr;
  // Destroying the object drops the one dlopen reference it holds, so the DLL can unload once its
  // last module object is gone.
  ~ModuleObject() override {
    if (dl) dlclose(dl);
  }
  bool counted() const override { return false; }
};

// Returns true when the description's array under key holds item, compared case-insensitively. It
// returns false outside a machine, when the key is missing, and for entries that are not strings.
// The lists "absent_modules" and "absent_exports" use it to make a module or an export look
// missing.
bool listed(const char *key, const std::string &item) {
  if (!in_machine()) return false;
  json d = description();
  if (!d.contains(key)) return false;
  for (auto &v : d[key])
    if (v.is_string() && iequals(v.get<std::string>(), item)) return true;
  return false;
}
}  // namespace

// Modules are keyed in lower case so that lookups through module_name match whatever case the
// program used. Registering the same name again replaces the earlier function.
void register_export(const char *module, const char *name, void *fn) {
  auto &t = modules();
  std::lock_guard<std::mutex> g(t.mu);
  t.exports[lower(module)][name] = fn;
}

}  // namespace sim

extern "C" {

DWORD WINAPI GetLastError(void) { return sim::last_error(); }
void WINAPI SetLastError(DWORD e) { sim::set_error(e); }

BOOL WINAPI CloseHandle(HANDLE h) {
  if (!sim::remove_handle(h)) {
    sim::set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(syscall(SYS_gettid)); }
// The pseudo-handles are the constants -1 and -2, as on Windows. Each call returns the same value
// and allocates nothing.
HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(LONG_PTR(-1)); }
HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(LONG_PTR(-2)); }
int _getpid(void) { return getpid(); }

// Every stdio stream is flushed first, because _exit skips atexit handlers and stdio's own
// flushing. Without this, buffered program output would be lost.
void WINAPI ExitProcess(UINT code) {
  fflush(nullptr);
  _exit(static_cast<int>(code));
}

// ---- environment ----

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) {
  // Windows conventions apply. On success the result is the length without the NUL. If buf is null
  // or too small, nothing is written and the result is the length plus one. For an unset name the
  // result is 0 with ERROR_ENVVAR_NOT_FOUND. Example: for the value "abc", size 4 copies it and
  // returns 3, while size 3 returns 4.
  const char *v = getenv(name);
  if (!v) {
    sim::set_error(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  DWORD len = static_cast<DWORD>(strlen(v));
  // The buffer must be larger than len to hold the terminator, so size == len still counts as too
  // small.
  if (!buf || size <= len) return len + 1;
  memcpy(buf, v, len + 1);
  return len;
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buf, DWORD size) {
  // The name reaches the host environment as UTF-8 and the value returns as UTF-16, so the lengths
  // here count UTF-16 units, not bytes.
  std::string n = sim::to_utf8(name);
  const char *v = getenv(n.c_str());
  if (!v) {
    sim::set_error(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::wstring w = sim::from_utf8(v);
  DWORD len = static_cast<DWORD>(w.size());
  if (!buf || size <= len) return len + 1;
  wmemcpy(buf, w.c_str(), len + 1);
  return len;
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  // A null value removes the variable, as on Windows.
  if (value) setenv(name, value, 1);
  else unsetenv(name);
  return TRUE;
}

// Replaces %NAME% with the value of each set variable and copies everything else as it is. The
// result counts the characters needed including the NUL, and dst is written only when size holds
// them all.
DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR src, LPSTR dst, DWORD size) {
  std::string out;
  for (const char *p = src; *p;) {
    // A % with no closing % is an ordinary character. For an unknown name only the opening % is
    // copied, and scanning resumes just after it, so its closing % can open the next reference.
    // Example: "%X%Y%" with X unset and Y="v" gives "%Xv".
    const char *e = (*p == '%') ? strchr(p + 1, '%') : nullptr;
    if (e) {
      std::string name(p + 1, e);
      const char *v = getenv(name.c_str());
      if (v) {
        out += v;
        p = e + 1;
        continue;
      }
    }
    out.push_back(*p++);
  }
  DWORD need = static_cast<DWORD>(out.size() + 1);
  if (dst && size >= need) memcpy(dst, out.c_str(), need);
  return need;
}

// ---- modules ----

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size) {
  // A null module means the program itself. A simulated module has no path, so it reports a
  // System32 path built from its lower-case name.
  std::string p = sim::program_path();
  if (module) {
    auto m = sim::get<sim::ModuleObject>(reinterpret_cast<HANDLE>(module));
    if (!m) {
      sim::set_error(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    p = m->path.empty() ? "C:\\Windows\\System32\\" + m->name : m->path;
  }
  if (size == 0) {
    sim::set_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The path and its NUL do not fit. Example: a 10-character path with size 8 returns 8 with
  // ERROR_INSUFFICIENT_BUFFER. On systems with major version 6 or later, 7 characters are copied
  // plus a NUL; on older systems 8 characters are copied with no NUL.
  if (p.size() >= size) {
    // Windows XP and Server 2003 fill the whole buffer and leave it unterminated.
    bool unterminated = sim::description().value("os", sim::json::object()).value("major", 10) < 6;
    memcpy(buf, p.data(), unterminated ? size : size - 1);
    if (!unterminated) buf[size - 1] = 0;
    sim::set_error(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(buf, p.c_str(), p.size() + 1);
  return static_cast<DWORD>(p.size());
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buf, DWORD size) {
  // The path is read through the ANSI version into a 1024-byte buffer and converted from the ANSI
  // code page. When the buffer is too small, this version always terminates it, whatever the OS
  // version.
  char tmp[1024];
  DWORD n = GetModuleFileNameA(module, tmp, sizeof(tmp));
  if (n == 0) return 0;
  std::wstring w = sim::from_ansi(tmp);
  if (size == 0) return 0;
  if (w.size() >= size) {
    wmemcpy(buf, w.data(), size - 1);
    buf[size - 1] = 0;
    sim::set_error(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  wmemcpy(buf, w.c_str(), w.size() + 1);
  return static_cast<DWORD>(w.size());
}

// The module a load or lookup names: its file name in lower case, ".dll"
// when it has no extension.
static std::string module_name(const std::string &requested) {
  // Examples: "Foo" becomes "foo.dll" and "NTDLL.DLL" becomes "ntdll.dll". A name that already has
  // any dot keeps its extension as written.
  std::string name = sim::lower(sim::base_name(requested));
  if (name.find('.') == std::string::npos) name += ".dll";
  return name;
}

// Checks run in this order: the absent_modules list, the WOW64 redirection rule, a native DLL
// found at the host path, and finally the registered simulated modules. The middle two checks run
// only when load is true and the code is inside a machine, so a plain handle lookup never dlopens
// anything or runs DllMain.
static HMODULE sim_module_handle(const std::string &requested, bool load) {
  std::string name = module_name(requested);
  if (sim::listed("absent_modules", name)) {
    sim::set_error(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // DLL loading depends on WOW64 redirection: with it off, a 32-bit process
  // would find the 64-bit system DLLs. kernel32 and ntdll are loaded already.
  if (load && sim::in_machine() && sim::is_wow64_process() && sim::wow64_redirection_off() && name != "kernel32.dll" &&
      name != "ntdll.dll") {
    sim::set_error(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  if (load && sim::in_machine()) {
    // A product DLL of our own, placed in the machine as its native build.
    std::string host = sim::host_path(requested);
    struct stat st {};
    if (!host.empty() && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // RTLD_LOCAL keeps this DLL's symbols from being used to resolve libraries loaded later.
      // RTLD_NOW reports unresolved symbols here, at load time.
      void *dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!dl) {
        fprintf(stderr, "sim: LoadLibrary(%s): %s\n", requested.c_str(), dlerror());
        sim::set_error(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      // A module loaded again is the same module, counted, as on Windows.
      {
        auto &t = sim::modules();
        std::lock_guard<std::mutex> g(t.mu);
        auto it = t.loaded.find(dl);
        if (it != t.loaded.end()) {
          // dlopen of a file that is already open returns the same handle and adds a dlopen
          // reference of its own. Closing that extra reference leaves exactly one owned by the
          // module object, while the count in loaded tracks LoadLibrary calls for FreeLibrary.
          dlclose(dl);
          ++it->second.second;
          return it->second.first;
        }
      }
      // On a first load, the handle is recorded with count 1 before DllMain runs. A LoadLibrary of
      // the same DLL from inside DllMain therefore finds it in the table.
      auto m = std::make_shared<sim::ModuleObject>();
      m->name = name;
      m->path = sim::full_windows_path(requested);
      m->dl = dl;
      HMODULE h = reinterpret_cast<HMODULE>(sim::add_handle(m));
      {
        auto &t = sim::modules();
        std::lock_guard<std::mutex> g(t.mu);
        t.loaded[dl] = {h, 1};
      }
      // As the loader does: the DLL's entry point sees its own module handle.
      typedef BOOL (*dll_main_fn)(HINSTANCE, DWORD, LPVOID);
      // DllMain's return value is not examined, and the handle is returned whatever it reports.
      if (void *entry = dlsym(dl, "DllMain")) reinterpret_cast<dll_main_fn>(entry)(h, DLL_PROCESS_ATTACH, nullptr);
      return h;
    }
  }
  {
    auto &t = sim::modules();
    std::lock_guard<std::mutex> g(t.mu);
    // Only module names with registered exports succeed. Each successful call creates a new module
    // object and a new handle.
    if (!t.exports.count(name)) {
      sim::set_error(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  auto m = std::make_shared<sim::ModuleObject>();
  m->name = name;
  return reinterpret_cast<HMODULE>(sim::add_handle(m));
}

// Which name a program asked for, by full path or through the search path,
// and with which flags (LoadLibraryEx's; 0 for LoadLibrary), which decide
// where the DLL's own dependencies are looked for.
static HMODULE load_library(LPCSTR name, DWORD flags) {
  if (!name) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Every attempt inside a machine is recorded with its flags before the lookup, whether or not it
  // succeeds. The flags do not change the lookup itself.
  if (sim::in_machine()) sim::append_record("module_loads", {{"name", name}, {"flags", flags}});
  return sim_module_handle(name, true);
}

HMODULE WINAPI LoadLibraryA(LPCSTR name) { return load_library(name, 0); }
// A wide name is converted to the ANSI code page and loaded through the A version. A null name
// returns null without setting an error.
HMODULE WINAPI LoadLibraryW(LPCWSTR name) { return name ? LoadLibraryA(sim::to_ansi(name).c_str()) : nullptr; }
HMODULE WINAPI LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
  // Only a null file argument is accepted.
  if (file) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return load_library(name, flags);
}

// A loaded module has one handle for the life of the process, as on Windows:
// GetModuleHandle hands out no reference to free.
HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  // Handles are cached by module_name, so "KERNEL32" and "kernel32.dll" share one handle. The
  // program's own module uses the empty key. Failed lookups are not cached, so a later call tries
  // again. The map is heap-allocated so it is never destroyed at exit.
  static std::mutex mu;
  static std::map<std::string, HMODULE> &loaded = *new std::map<std::string, HMODULE>();
  std::string key = name ? module_name(name) : std::string();
  std::lock_guard<std::mutex> g(mu);
  auto it = loaded.find(key);
  if (it != loaded.end()) return it->second;
  HMODULE h;
  if (!name) {
    auto m = std::make_shared<sim::ModuleObject>();
    m->name = sim::lower(sim::base_name(sim::program_path()));
    h = reinterpret_cast<HMODULE>(sim::add_handle(m));
  } else {
    // Passing load as false means no DLL is dlopened and no DllMain runs.
    h = sim_module_handle(name, false);
    if (!h) return nullptr;
  }
  loaded[key] = h;
  return h;
}
HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  return name ? GetModuleHandleA(sim::to_ansi(name).c_str()) : GetModuleHandleA(nullptr);
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR proc) {
  // A null or unknown module handle fails with ERROR_INVALID_HANDLE, and so does a null proc name.
  auto m = sim::get<sim::ModuleObject>(reinterpret_cast<HANDLE>(module));
  if (!m || !proc) {
    sim::set_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A native module resolves names through dlsym on its own DLL only.
  if (m->dl) {
    void *f = dlsym(m->dl, proc);
    if (!f) sim::set_error(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(f);
  }
  // The key has the form "module!proc" with the lower-case module name, for example
  // "kernel32.dll!GetTickCount64", and is compared case-insensitively.
  if (sim::listed("absent_exports", m->name + "!" + proc)) {
    sim::set_error(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  auto &t = sim::modules();
  std::lock_guard<std::mutex> g(t.mu);
  // For a module name with no exports, operator[] inserts an empty table, and the search then
  // fails with ERROR_PROC_NOT_FOUND.
  auto &ex = t.exports[m->name];
  auto it = ex.find(proc);
  if (it == ex.end()) {
    sim::set_error(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(it->second);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  // A native DLL loaded N times: the first N-1 calls only lower the count and return TRUE. The
  // last call erases the loaded entry and closes the handle. A simulated module's handle is closed
  // directly.
  auto m = sim::get<sim::ModuleObject>(reinterpret_cast<HANDLE>(module));
  if (m && m->dl) {
    auto &t = sim::modules();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.loaded.find(m->dl);
    if (it != t.loaded.end() && --it->second.second > 0) return TRUE;
    if (it != t.loaded.end()) t.loaded.erase(it);
  }
  return CloseHandle(reinterpret_cast<HANDLE>(module));
}

// ---- system ----

static void fill_system_info(LPSYSTEM_INFO si, bool native) {
  memset(si, 0, sizeof(*si));
  // Native info reports the machine's own architecture. Otherwise a 32-bit process on a 64-bit
  // machine sees x86, as under WOW64. Example: on an x64 machine with SIM_PROCESS_BITS=32,
  // GetSystemInfo gives INTEL/586 and GetNativeSystemInfo gives AMD64/8664.
  bool x64 = sim::machine_is_64() && (native || sim::process_bits() == 64);
  si->wProcessorArchitecture = x64 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
  si->dwPageSize = 4096;
  si->dwAllocationGranularity = 65536;
  // Like Windows, the processors of the caller's group only (group 0).
  std::vector<int> groups = sim::processor_groups();
  // If no groups are described, one processor is reported. The mask has one bit per processor: 6
  // processors give 0x3F, and 64 or more set every bit instead of shifting by 64.
  DWORD cpus = groups.empty() ? 1u : DWORD(groups[0]);
  si->dwNumberOfProcessors = cpus;
  si->dwActiveProcessorMask = cpus >= 64 ? ~DWORD_PTR(0) : ((DWORD_PTR(1) << cpus) - 1);
  si->dwProcessorType = x64 ? 8664 : 586;
  si->wProcessorLevel = 6;
}

void WINAPI GetSystemInfo(LPSYSTEM_INFO si) { fill_system_info(si, false); }
void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO si) { fill_system_info(si, true); }

BOOL WINAPI IsWow64Process(HANDLE, PBOOL wow) {
  *wow = sim::machine_is_64() && sim::process_bits() == 32;
  return TRUE;
}

// ---- memory ----

HANDLE WINAPI GetProcessHeap(void) { return reinterpret_cast<HANDLE>(LONG_PTR(0x7ff0)); }
// Fault point heap.alloc: an allocation that fails.
LPVOID WINAPI HeapAlloc(HANDLE, DWORD flags, SIZE_T n) {
  // The heap handle is ignored and memory comes from malloc or calloc. A zero-byte request
  // allocates one byte, so success always yields a distinct non-null pointer.
  if (sim::in_machine() && sim::fault("heap.alloc")) {
    sim::set_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return (flags & HEAP_ZERO_MEMORY) ? calloc(1, n ? n : 1) : malloc(n ? n : 1);
}
// Any pointer is passed to free, and the call reports TRUE.
BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID p) {
  free(p);
  return TRUE;
}
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T n) {
  // Among the flags, only LMEM_ZEROINIT has an effect, and the returned HLOCAL is the memory
  // pointer itself.
  return (flags & LMEM_ZEROINIT) ? calloc(1, n ? n : 1) : malloc(n ? n : 1);
}
HLOCAL WINAPI LocalFree(HLOCAL p) {
  free(p);
  // Returning null is the success result of LocalFree.
  return nullptr;
}
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T n) { return LocalAlloc(flags, n); }
HGLOBAL WINAPI GlobalFree(HGLOBAL p) { return LocalFree(p); }

// ---- strings ----

// System texts of the errors the product reports; any other has none.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD id, DWORD, LPWSTR buf, DWORD size, va_list *) {
  // Only system messages copied into a caller's buffer are supported; the source, language and
  // arguments are ignored. The texts end in CRLF, and the count returned excludes the NUL.
  static const struct {
    DWORD id;
    const wchar_t *text;
  } table[] = {
      {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
      {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
      {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning.\r\n"},
      {ERROR_NO_MORE_ITEMS, L"No more data is available.\r\n"},
      {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
  };
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buf || size == 0) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (const auto &e : table) {
    if (e.id != id) continue;
    size_t n = wcslen(e.text);
    // The text must fit together with its NUL. Example: "The handle is invalid.\r\n" has 24
    // characters, so size must be at least 25.
    if (n + 1 > size) {
      sim::set_error(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    wmemcpy(buf, e.text, n + 1);
    return DWORD(n);
  }
  sim::set_error(317);  // ERROR_MR_MID_NOT_FOUND
  return 0;
}

// A null string counts as length 0.
int WINAPI lstrlenA(LPCSTR s) { return s ? static_cast<int>(strlen(s)) : 0; }
int WINAPI lstrlenW(LPCWSTR s) { return s ? static_cast<int>(wcslen(s)) : 0; }
int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) { return strcasecmp(a, b); }
int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) { return strcmp(a, b); }
// n counts the terminator, so at most n-1 characters are copied and the result is always
// terminated. Example: n=4 with "hello" gives "hel". If n is 0 or less, d is left untouched.
LPSTR WINAPI lstrcpynA(LPSTR d, LPCSTR s, int n) {
  if (n <= 0) return d;
  strncpy(d, s, size_t(n - 1));
  d[n - 1] = 0;
  return d;
}

// A conversion made to fail ("text.convert") fails with the rule's error,
// which may be 0: callers must not take a failure without a code for success.
static bool conversion_faulted() {
  if (auto e = sim::fault("text.convert")) {
    sim::set_error(*e);
    return true;
  }
  return false;
}

int WINAPI WideCharToMultiByte(UINT cp, DWORD, LPCWSTR w, int cw, LPSTR out, int cb, LPCSTR, LPBOOL used_default) {
  if (!w || cw == 0) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The fault is checked after argument validation, so bad arguments still fail with
  // ERROR_INVALID_PARAMETER rather than the rule's error.
  if (conversion_faulted()) return 0;
  // A negative cw means the input is NUL-terminated. The NUL is then converted too and included in
  // the count: L"ab" with -1 yields 3 bytes. With an explicit count, exactly that many units are
  // converted and no terminator is added.
  std::wstring in = cw < 0 ? std::wstring(w, wcslen(w) + 1) : std::wstring(w, size_t(cw));
  // Any code page other than CP_UTF8 is treated as the ANSI code page. No default character is
  // ever reported as used.
  std::string conv = cp == CP_UTF8 ? sim::to_utf8(in) : sim::to_ansi(in);
  if (used_default) *used_default = FALSE;
  // A cb of 0 asks only for the size needed, and out is not touched. A buffer that is too small
  // gets nothing written.
  if (cb == 0) return static_cast<int>(conv.size());
  if (static_cast<int>(conv.size()) > cb) {
    sim::set_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(out, conv.data(), conv.size());
  return static_cast<int>(conv.size());
}

int WINAPI MultiByteToWideChar(UINT cp, DWORD, LPCSTR s, int cb, LPWSTR out, int cw) {
  if (!s || cb == 0) {
    sim::set_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (conversion_faulted()) return 0;
  // The same rules as WideCharToMultiByte apply: -1 includes the NUL in the count, 0 asks for the
  // size, and a buffer that is too small stays untouched.
  std::string in = cb < 0 ? std::string(s, strlen(s) + 1) : std::string(s, size_t(cb));
  std::wstring conv = cp == CP_UTF8 ? sim::from_utf8(in) : sim::from_ansi(in);
  if (cw == 0) return static_cast<int>(conv.size());
  if (static_cast<int>(conv.size()) > cw) {
    sim::set_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  wmemcpy(out, conv.data(), conv.size());
  return static_cast<int>(conv.size());
}

void WINAPI OutputDebugStringA(LPCSTR s) {
  if (!s || !sim::in_machine()) return;
  // Debug text is recorded as UTF-8; the ANSI form is first decoded from the program's code page.
  // Outside a machine nothing is recorded.
  sim::append_record("debug_output", {{"text", sim::to_utf8(sim::from_ansi(s))}});
}

void WINAPI OutputDebugStringW(LPCWSTR s) {
  if (!s || !sim::in_machine()) return;
  sim::append_record("debug_output", {{"text", sim::to_utf8(s)}});
}

}  // extern "C"
