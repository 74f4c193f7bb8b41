// advapi32 registry functions over the machine's registry tree.
#include <windows.h>

#include <cstring>

#include "sim/core/registry_store.h"
#include "sim/win32/sim_win32.h"

using namespace sim;
using sim::reg::Key;
using sim::reg::Value;

namespace {

// The handle object of an opened key: only its path is kept. The key is looked up again at each
// call, so a handle whose key was deleted still works and its calls return ERROR_KEY_DELETED.
struct RegKeyObject : Object {
  std::vector<std::string> path;  // hive first
};

// Data of these types is stored as UTF-16 and converted on each read and write; data of any other
// type is kept byte for byte.
bool is_string_type(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

std::optional<std::vector<std::string>> base_path(HKEY h) {
  // Only the low 32 bits are compared, so a predefined HKEY matches whether or not the headers
  // sign-extended it into a 64-bit pointer. The value that starts the switch maps to
  // HKLM\SOFTWARE\Classes.
  switch (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h))) {
    case 0x80000000: return std::vector<std::string>{"HKEY_LOCAL_MACHINE", "SOFTWARE", "Classes"};
    case 0x80000001: return std::vector<std::string>{"HKEY_CURRENT_USER"};
    case 0x80000002: return std::vector<std::string>{"HKEY_LOCAL_MACHINE"};
    case 0x80000003: return std::vector<std::string>{"HKEY_USERS"};
    case 0x80000005: return std::vector<std::string>{"HKEY_CURRENT_CONFIG"};
    default: break;
  }
  // Any non-predefined value must be a handle from open_key; anything else is an invalid handle
  // (nullopt).
  if (auto k = get<RegKeyObject>(reinterpret_cast<HANDLE>(h))) return k->path;
  return std::nullopt;
}

// A 32-bit process on 64-bit Windows sees HKLM\SOFTWARE through WOW6432Node
// unless it asks for the 64-bit view; KEY_WOW64_32KEY asks for the 32-bit one.
bool redirect_32(REGSAM sam) {
  if (!machine_is_64()) return false;
  if (sam & KEY_WOW64_64KEY) return false;
  // KEY_WOW64_64KEY wins. Otherwise a 32-bit view is used when asked for, or by default for a
  // 32-bit process, and never on a 32-bit machine.
  return (sam & KEY_WOW64_32KEY) || process_bits() == 32;
}

std::optional<std::vector<std::string>> full_path(HKEY h, const std::string &sub, REGSAM sam) {
  auto base = base_path(h);
  if (!base) return std::nullopt;
  std::vector<std::string> p = *base;
  size_t base_len = p.size();
  // The "X" in front makes split_key_path parse the subkey as a full key path; its component is
  // then erased at base_len. Example: base [HKEY_LOCAL_MACHINE] with "SOFTWARE\Foo" gives
  // [HKEY_LOCAL_MACHINE, SOFTWARE, Foo].
  for (auto &c : reg::split_key_path("X\\" + sub)) p.push_back(c);
  p.erase(p.begin() + long(base_len));  // the "X" placeholder hive
  // Redirection only applies to a hive handle or a handle at most two deep (base_len <= 2), so a
  // handle already below SOFTWARE is not redirected twice. A path already under WOW6432Node or
  // Classes is left alone. Example: a 32-bit process opens HKLM with "SOFTWARE\Foo" and gets
  // HKLM\SOFTWARE\WOW6432Node\Foo.
  if (redirect_32(sam) && base_len <= 2 && p.size() >= 2 && p[0] == "HKEY_LOCAL_MACHINE" && iequals(p[1], "SOFTWARE") &&
      !(p.size() >= 3 && (iequals(p[2], "WOW6432Node") || iequals(p[2], "Classes"))))
    p.insert(p.begin() + 2, "WOW6432Node");
  return p;
}

// Registry calls return their error instead of setting the last error, so an injected fault's code
// becomes the LSTATUS result.
bool faulted(const char *point, LSTATUS *st) {
  if (auto e = fault(point)) {
    *st = LSTATUS(*e);
    return true;
  }
  return false;
}

// The deepest key of `path` that exists: is it volatile?
bool parent_is_volatile(const Key &root, std::vector<std::string> path) {
  // Checks the path itself first, then each shorter prefix in turn. When nothing on the path
  // exists, the answer is not volatile.
  for (; !path.empty(); path.pop_back())
    if (const Key *k = reg::find(root, path)) return k->is_volatile;
  return false;
}

// `options` of RegCreateKeyEx: REG_OPTION_VOLATILE makes the keys it creates
// volatile; a key that is not may not be created below a volatile one.
LSTATUS open_key(HKEY h, const std::string &sub, REGSAM sam, bool create, PHKEY out, LPDWORD disp,
                 DWORD options = REG_OPTION_NON_VOLATILE) {
  if (!out) return ERROR_INVALID_PARAMETER;
  LSTATUS st = ERROR_SUCCESS;
  if (faulted(create ? "registry.create" : "registry.open", &st)) return st;
  auto p = full_path(h, sub, sam);
  if (!p) return ERROR_INVALID_HANDLE;
  bool found = false, created = false;
  // Existence is first checked with the read-only view; the tree is taken for writing only when a
  // key has to be made.
  reg::view_tree(machine_dir(), [&](const Key &root) { found = reg::find(root, *p) != nullptr; });
  if (!found && create) {
    const bool make_volatile = (options & REG_OPTION_VOLATILE) != 0;
    reg::with_tree(machine_dir(), [&](Key &root) {
      // The path is looked up again because it may exist by now; in that case the volatile rule is
      // not checked and create makes nothing new.
      if (!reg::find(root, *p) && !make_volatile && parent_is_volatile(root, *p)) {
        st = ERROR_CHILD_MUST_BE_VOLATILE;
        return false;
      }
      reg::create(root, *p, &created, make_volatile);
      found = true;
      // Returning created saves the tree only when this call actually added a key; returning false
      // above leaves the tree unsaved.
      return created;
    });
    if (st != ERROR_SUCCESS) return st;
  }
  // Reached by an open of a missing key, or by a create whose with_tree call did not run the
  // lambda.
  if (!found) return ERROR_FILE_NOT_FOUND;
  auto k = std::make_shared<RegKeyObject>();
  k->path = *p;
  *out = reinterpret_cast<HKEY>(add_handle(k));
  // The disposition reports whether this call made the key, not whether it exists.
  if (disp) *disp = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Runs fn on the key of handle h and saves what it changed when it succeeds;
// ERROR_KEY_DELETED when the key is gone.
LSTATUS with_key(HKEY h, const std::function<LSTATUS(Key &)> &fn) {
  // Works on the handle's own key (base_path, with no subkey). The lambda returns false when the
  // key is gone or fn fails, so nothing is saved then.
  auto p = base_path(h);
  if (!p) return ERROR_INVALID_HANDLE;
  LSTATUS st = ERROR_KEY_DELETED;
  reg::with_tree(machine_dir(), [&](Key &root) {
    Key *k = reg::find(root, *p);
    if (!k) return false;
    st = fn(*k);
    return st == ERROR_SUCCESS;
  });
  return st;
}

// Runs fn on the key of handle h as the machine has it now.
LSTATUS read_key(HKEY h, const std::function<LSTATUS(const Key &)> &fn) {
  auto p = base_path(h);
  if (!p) return ERROR_INVALID_HANDLE;
  LSTATUS st = ERROR_KEY_DELETED;
  reg::view_tree(machine_dir(), [&](const Key &root) {
    if (const Key *k = reg::find(root, *p)) st = fn(*k);
  });
  return st;
}

// For wide data cb is in bytes, so cb / 2 characters are kept and an odd last byte is dropped.
// ANSI data goes through from_ansi. cb counts whatever terminator the caller included. A null data
// pointer stores an empty value.
std::vector<uint8_t> to_stored(DWORD type, const BYTE *data, DWORD cb, bool wide) {
  if (!data) return {};
  if (!is_string_type(type)) return std::vector<uint8_t>(data, data + cb);
  if (wide) return reg::utf16_bytes(std::wstring(reinterpret_cast<const WCHAR *>(data), cb / sizeof(WCHAR)));
  return reg::utf16_bytes(from_ansi(std::string(reinterpret_cast<const char *>(data), cb)));
}

// Called for each read, so an A caller gets ANSI bytes, and their count can differ from the stored
// UTF-16 size.
std::vector<uint8_t> from_stored(const Value &v, bool wide) {
  if (!is_string_type(v.type)) return v.data;
  std::wstring w = reg::from_utf16_bytes(v.data.data(), v.data.size());
  if (wide) {
    std::vector<uint8_t> out(w.size() * sizeof(WCHAR));
    memcpy(out.data(), w.data(), out.size());
    return out;
  }
  std::string a = to_ansi(w);
  return std::vector<uint8_t>(a.begin(), a.end());
}

// Windows' rules for a value's data out-parameters.
LSTATUS give_data(const std::vector<uint8_t> &d, LPBYTE data, LPDWORD cb) {
  // Handles Windows' cases: data without cb is invalid; no cb at all just succeeds (a type or
  // existence query); cb without data is a size query. Example: a 10-byte value with *cb = 8 sets
  // *cb = 10, returns ERROR_MORE_DATA and copies nothing.
  if (data && !cb) return ERROR_INVALID_PARAMETER;
  if (!cb) return ERROR_SUCCESS;
  DWORD need = DWORD(d.size());
  if (data && *cb < need) {
    *cb = need;
    return ERROR_MORE_DATA;
  }
  if (data && need) memcpy(data, d.data(), need);
  *cb = need;
  return ERROR_SUCCESS;
}

// Name out-parameters: the count is in characters, with room for the NUL on
// input and without it on output.
template <class C>
LSTATUS give_name(const std::basic_string<C> &n, C *buf, LPDWORD cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  // Needs room for the NUL as well. Example: name "Run" with *cch 3 gives ERROR_MORE_DATA and
  // leaves *cch alone; with *cch 4 it copies "Run\0" and sets *cch to 3.
  if (*cch <= n.size()) return ERROR_MORE_DATA;
  std::copy(n.begin(), n.end(), buf);
  buf[n.size()] = 0;
  *cch = DWORD(n.size());
  return ERROR_SUCCESS;
}

LSTATUS query_value(HKEY h, const std::string &name, LPDWORD type, LPBYTE data, LPDWORD cb, bool wide) {
  LSTATUS st;
  if (faulted("registry.query", &st)) return st;
  return read_key(h, [&](const Key &k) -> LSTATUS {
    const Value *v = reg::find_value(k, name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    // The type is written even when the data does not fit, so one call with a short buffer reports
    // both the type and the needed size.
    if (type) *type = v->type;
    return give_data(from_stored(*v, wide), data, cb);
  });
}

LSTATUS set_value(HKEY h, const std::string &name, DWORD type, const BYTE *data, DWORD cb, bool wide) {
  LSTATUS st;
  if (faulted("registry.set", &st)) return st;
  // Converted before the tree is taken for writing; an existing value of the same name gets the
  // new type as well as the new data.
  auto stored = to_stored(type, data, cb, wide);
  return with_key(h, [&](Key &k) -> LSTATUS {
    if (Value *v = reg::find_value(k, name)) {
      v->type = type;
      v->data = stored;
    } else {
      k.values.push_back({name, type, stored});
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS delete_value(HKEY h, const std::string &name) {
  LSTATUS st;
  if (faulted("registry.delete_value", &st)) return st;
  return with_key(h, [&](Key &k) -> LSTATUS {
    // Removes only the first value whose name matches, ignoring case.
    for (auto it = k.values.begin(); it != k.values.end(); ++it)
      if (iequals(it->name, name)) {
        k.values.erase(it);
        return ERROR_SUCCESS;
      }
    return ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS delete_key(HKEY h, const std::string &sub, REGSAM sam, bool tree) {
  LSTATUS st;
  if (faulted("registry.delete_key", &st)) return st;
  auto p = full_path(h, sub, sam);
  if (!p) return ERROR_INVALID_HANDLE;
  // A path of one component, a hive itself, can only be emptied with the tree form; RegDeleteKey
  // on it is denied.
  if (p->size() < 2 && !tree) return ERROR_ACCESS_DENIED;
  st = ERROR_FILE_NOT_FOUND;
  reg::with_tree(machine_dir(), [&](Key &root) {
    // RegDeleteTree with no subkey empties the handle's key but keeps the key itself.
    if (sub.empty() && tree) {
      Key *k = reg::find(root, *p);
      if (!k) return false;
      k->keys.clear();
      k->values.clear();
      st = ERROR_SUCCESS;
      return true;
    }
    std::string last = p->back();
    std::vector<std::string> parent_path(p->begin(), p->end() - 1);
    Key *parent = reg::find(root, parent_path);
    if (!parent) return false;
    for (auto it = parent->keys.begin(); it != parent->keys.end(); ++it) {
      if (!iequals(it->name, last)) continue;
      // Without tree, a key that has subkeys is refused (ERROR_ACCESS_DENIED). Values do not block
      // the delete.
      if (!tree && !it->keys.empty()) {
        st = ERROR_ACCESS_DENIED;
        return false;
      }
      parent->keys.erase(it);
      st = ERROR_SUCCESS;
      return true;
    }
    // No child of that name: st stays ERROR_FILE_NOT_FOUND and nothing is saved.
    return false;
  });
  return st;
}

// A null name becomes an empty string. ANSI names pass through the ANSI code page into UTF-8, the
// form names are compared and stored in.
std::string a_name(LPCSTR s) { return s ? to_utf8(from_ansi(s)) : std::string(); }
std::string w_name(LPCWSTR s) { return s ? to_utf8(s) : std::string(); }

}  // namespace

extern "C" {

LSTATUS WINAPI RegOpenKeyExA(HKEY h, LPCSTR sub, DWORD, REGSAM sam, PHKEY out) {
  return open_key(h, a_name(sub), sam, false, out, nullptr);
}
LSTATUS WINAPI RegOpenKeyExW(HKEY h, LPCWSTR sub, DWORD, REGSAM sam, PHKEY out) {
  return open_key(h, w_name(sub), sam, false, out, nullptr);
}
// Passes sam 0, so the registry view follows the process's bitness as redirect_32 decides.
LSTATUS WINAPI RegOpenKeyA(HKEY h, LPCSTR sub, PHKEY out) { return open_key(h, a_name(sub), 0, false, out, nullptr); }

LSTATUS WINAPI RegCreateKeyExA(HKEY h, LPCSTR sub, DWORD, LPSTR, DWORD options, REGSAM sam,
                               const LPSECURITY_ATTRIBUTES, PHKEY out, LPDWORD disp) {
  // Only options is taken from the reserved, class and security arguments, so REG_OPTION_VOLATILE
  // can apply.
  return open_key(h, a_name(sub), sam, true, out, disp, options);
}
LSTATUS WINAPI RegCreateKeyExW(HKEY h, LPCWSTR sub, DWORD, LPWSTR, DWORD options, REGSAM sam,
                               const LPSECURITY_ATTRIBUTES, PHKEY out, LPDWORD disp) {
  return open_key(h, w_name(sub), sam, true, out, disp, options);
}
LSTATUS WINAPI RegCreateKeyA(HKEY h, LPCSTR sub, PHKEY out) { return open_key(h, a_name(sub), 0, true, out, nullptr); }

LSTATUS WINAPI RegCloseKey(HKEY h) {
  // A predefined root is not in the handle table: closing it succeeds and changes nothing. Closing
  // a key handle twice returns ERROR_INVALID_HANDLE.
  if (base_path(h) && !get<RegKeyObject>(reinterpret_cast<HANDLE>(h))) return ERROR_SUCCESS;  // predefined
  return remove_handle(reinterpret_cast<HANDLE>(h)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExA(HKEY h, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cb) {
  return query_value(h, a_name(name), type, data, cb, false);
}
LSTATUS WINAPI RegQueryValueExW(HKEY h, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cb) {
  return query_value(h, w_name(name), type, data, cb, true);
}

LSTATUS WINAPI RegSetValueExA(HKEY h, LPCSTR name, DWORD, DWORD type, const BYTE *data, DWORD cb) {
  return set_value(h, a_name(name), type, data, cb, false);
}
LSTATUS WINAPI RegSetValueExW(HKEY h, LPCWSTR name, DWORD, DWORD type, const BYTE *data, DWORD cb) {
  return set_value(h, w_name(name), type, data, cb, true);
}

LSTATUS WINAPI RegDeleteValueA(HKEY h, LPCSTR name) { return delete_value(h, a_name(name)); }
LSTATUS WINAPI RegDeleteValueW(HKEY h, LPCWSTR name) { return delete_value(h, w_name(name)); }

LSTATUS WINAPI RegDeleteKeyA(HKEY h, LPCSTR sub) { return delete_key(h, a_name(sub), 0, false); }
LSTATUS WINAPI RegDeleteKeyW(HKEY h, LPCWSTR sub) { return delete_key(h, w_name(sub), 0, false); }
LSTATUS WINAPI RegDeleteKeyExA(HKEY h, LPCSTR sub, REGSAM sam, DWORD) { return delete_key(h, a_name(sub), sam, false); }
LSTATUS WINAPI RegDeleteTreeA(HKEY h, LPCSTR sub) { return delete_key(h, a_name(sub), 0, true); }

LSTATUS WINAPI RegEnumKeyExA(HKEY h, DWORD index, LPSTR name, LPDWORD cch, LPDWORD, LPSTR, LPDWORD, PFILETIME) {
  LSTATUS st;
  // Either fault point fails the call; "registry.enum" covers enumeration of both keys and values.
  if (faulted("registry.enum", &st) || faulted("registry.enum_key", &st)) return st;
  return read_key(h, [&](const Key &k) -> LSTATUS {
    // Indexes follow the order of the stored subkey list; any index past its end gives
    // ERROR_NO_MORE_ITEMS.
    if (index >= k.keys.size()) return ERROR_NO_MORE_ITEMS;
    // The stored UTF-8 name goes through UTF-16 into the ANSI code page.
    return give_name(to_ansi(from_utf8(k.keys[index].name)), name, cch);
  });
}
LSTATUS WINAPI RegEnumKeyExW(HKEY h, DWORD index, LPWSTR name, LPDWORD cch, LPDWORD, LPWSTR, LPDWORD, PFILETIME) {
  LSTATUS st;
  if (faulted("registry.enum", &st) || faulted("registry.enum_key", &st)) return st;
  return read_key(h, [&](const Key &k) -> LSTATUS {
    if (index >= k.keys.size()) return ERROR_NO_MORE_ITEMS;
    return give_name(from_utf8(k.keys[index].name), name, cch);
  });
}
LSTATUS WINAPI RegEnumKeyA(HKEY h, DWORD index, LPSTR name, DWORD cch) {
  // Passes its own copy of cch, so the caller's size is never written back, as RegEnumKeyA's
  // signature implies.
  return RegEnumKeyExA(h, index, name, &cch, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS WINAPI RegEnumValueA(HKEY h, DWORD index, LPSTR name, LPDWORD cch, LPDWORD, LPDWORD type, LPBYTE data,
                             LPDWORD cb) {
  LSTATUS st;
  if (faulted("registry.enum", &st) || faulted("registry.enum_value", &st)) return st;
  return read_key(h, [&](const Key &k) -> LSTATUS {
    if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value &v = k.values[index];
    LSTATUS r = give_name(to_ansi(from_utf8(v.name)), name, cch);
    // The name comes first: when its buffer is too small, neither type nor data is written.
    if (r != ERROR_SUCCESS) return r;
    if (type) *type = v.type;
    // The A form returns string data converted to ANSI (wide false).
    return give_data(from_stored(v, false), data, cb);
  });
}
LSTATUS WINAPI RegEnumValueW(HKEY h, DWORD index, LPWSTR name, LPDWORD cch, LPDWORD, LPDWORD type, LPBYTE data,
                             LPDWORD cb) {
  LSTATUS st;
  if (faulted("registry.enum", &st) || faulted("registry.enum_value", &st)) return st;
  return read_key(h, [&](const Key &k) -> LSTATUS {
    if (index >= k.values.size()) return ERROR_NO_MORE_ITEMS;
    const Value &v = k.values[index];
    LSTATUS r = give_name(from_utf8(v.name), name, cch);
    if (r != ERROR_SUCCESS) return r;
    if (type) *type = v.type;
    return give_data(from_stored(v, true), data, cb);
  });
}

LSTATUS WINAPI RegQueryInfoKeyA(HKEY h, LPSTR, LPDWORD, LPDWORD, LPDWORD subkeys, LPDWORD max_subkey, LPDWORD,
                                LPDWORD nvalues, LPDWORD max_name, LPDWORD max_data, LPDWORD, PFILETIME) {
  // Name lengths are UTF-16 character counts without the NUL. The largest data size is in bytes of
  // the ANSI form returned by the A calls. This call checks no fault point.
  return read_key(h, [&](const Key &k) -> LSTATUS {
    DWORD ms = 0, mn = 0, md = 0;
    for (auto &c : k.keys) ms = std::max(ms, DWORD(from_utf8(c.name).size()));
    for (auto &v : k.values) {
      mn = std::max(mn, DWORD(from_utf8(v.name).size()));
      md = std::max(md, DWORD(from_stored(v, false).size()));
    }
    if (subkeys) *subkeys = DWORD(k.keys.size());
    if (max_subkey) *max_subkey = ms;
    if (nvalues) *nvalues = DWORD(k.values.size());
    if (max_name) *max_name = mn;
    if (max_data) *max_data = md;
    return ERROR_SUCCESS;
  });
}

// Succeeds with nothing to do, because every change is saved by with_tree during the call that
// makes it.
LSTATUS WINAPI RegFlushKey(HKEY) { return ERROR_SUCCESS; }

}  // extern "C"
