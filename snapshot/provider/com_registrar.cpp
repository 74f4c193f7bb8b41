// Writes and removes the server's registry keys, given as data.
#include <windows.h>

#include <string.h>
#include <wchar.h>

#include "common/win_holders.h"
#include "snapshot/provider/com_module.h"
#include "snapshot/provider/provider_identity.h"

namespace {

// Room for one key path or value after replacement: 520 characters, with MAX_PATH at 260 and the
// terminator included.
const size_t kTextChars = 2 * MAX_PATH;

// Removes path and everything under it. It keeps enumerating index 0 and deleting that child,
// because each deletion moves the next child to index 0. A child that cannot be removed ends the
// walk with its error.
LONG delete_tree(HKEY parent, const WCHAR *path) {
  KeyHolder k;
  LONG e = RegOpenKeyExW(parent, path, 0, KEY_READ | KEY_WRITE, k.out());
  if (e != ERROR_SUCCESS) return e;
  WCHAR child[256];
  for (;;) {
    DWORD n = 256;
    if (RegEnumKeyExW(k.get(), 0, child, &n, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
    e = delete_tree(k.get(), child);
    if (e != ERROR_SUCCESS) return e;
  }
  k.close();
  return RegDeleteKeyW(parent, path);
}

LONG set_string(HKEY key, const WCHAR *name, const WCHAR *text) {
  // The size is in bytes and includes the terminator: "Apartment" (9 characters) gives 20 bytes.
  DWORD bytes = DWORD((wcslen(text) + 1) * sizeof(WCHAR));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), bytes);
}

}  // namespace

const WCHAR *CSnapsourceModule::GetAppId() const { return SNAPSOURCE_APPID; }

// Copies text into out and puts the AppID in place of each %APPID% and this module's path in place
// of each %MODULE%; every other character is copied as is. It returns E_FAIL when the module path
// cannot be had, and ERROR_INSUFFICIENT_BUFFER when the result and its terminator do not fit.
HRESULT CSnapsourceModule::AddCommonRGSReplacements(const WCHAR *text, WCHAR *out, size_t chars) const {
  WCHAR module[MAX_PATH];
  if (!ModulePath(module, MAX_PATH)) return E_FAIL;
  const struct { const WCHAR *name, *value; } replacements[] = {{L"%APPID%", GetAppId()}, {L"%MODULE%", module}};
  size_t used = 0;
  while (*text) {
    const WCHAR *with = NULL;
    size_t skip = 1;
    for (auto &r : replacements) {
      size_t n = wcslen(r.name);
      if (wcsncmp(text, r.name, n) == 0) {
        with = r.value;
        skip = n;
        break;
      }
    }
    size_t add = with ? wcslen(with) : 1;
    // The >= keeps a slot for the terminator: with chars at 520, at most 519 characters fit.
    if (used + add >= chars) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    if (with) wmemcpy(out + used, with, add);
    else out[used] = *text;
    used += add;
    text += skip;
  }
  out[used] = L'\0';
  return S_OK;
}

HRESULT CSnapsourceModule::UpdateRegistryFromData(const rgs_key *keys, size_t count, BOOL do_register) {
  KeyHolder user_classes;
  HKEY root = HKEY_CLASSES_ROOT;
  if (per_user_) {
    LONG e = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, NULL, 0, KEY_READ | KEY_WRITE, NULL,
                             user_classes.out(), NULL);
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    root = user_classes.get();
  }
  WCHAR path[kTextChars], text[kTextChars];
  if (!do_register) {
    // Children before parents; keys that are never removed stay.
    for (size_t i = count; i-- > 0;) {
      if (keys[i].flags & RGS_NO_REMOVE) continue;
      HRESULT hr = AddCommonRGSReplacements(keys[i].path, path, kTextChars);
      if (FAILED(hr)) return hr;
      LONG e = delete_tree(root, path);
      // A key that is already gone, such as one never written or removed with its parent, is not a
      // failure; any other error stops the walk.
      if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(e);
    }
    return S_OK;
  }
  for (size_t i = 0; i < count; ++i) {
    HRESULT hr = AddCommonRGSReplacements(keys[i].path, path, kTextChars);
    if (FAILED(hr)) return hr;
    // A forced key loses its old subtree before it is written. Keys are written in order, so
    // children listed after it survive, but any listed before it would be erased.
    if (keys[i].flags & RGS_FORCE_REMOVE) {
      LONG e = delete_tree(root, path);
      if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(e);
    }
    KeyHolder k;
    // RegCreateKeyExW opens the key when it already exists, so registering twice rewrites the same
    // values.
    LONG e = RegCreateKeyExW(root, path, 0, NULL, 0, KEY_READ | KEY_WRITE, NULL, k.out(), NULL);
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    if (keys[i].default_value) {
      if (FAILED(hr = AddCommonRGSReplacements(keys[i].default_value, text, kTextChars))) return hr;
      if ((e = set_string(k.get(), NULL, text)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    }
    if (keys[i].value_name) {
      if (FAILED(hr = AddCommonRGSReplacements(keys[i].value, text, kTextChars))) return hr;
      if ((e = set_string(k.get(), keys[i].value_name, text)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(e);
    }
  }
  return S_OK;
}

// Script 101: the module's AppID.
HRESULT CSnapsourceModule::UpdateRegistryAppId(BOOL do_register) {
  static const rgs_key keys[] = {
      {L"AppID", RGS_NO_REMOVE, NULL, NULL, NULL},
      {L"AppID\\%APPID%", RGS_NORMAL, L"snapsource", NULL, NULL},
      {L"AppID\\snapsource.DLL", RGS_NORMAL, NULL, L"AppID", L"%APPID%"},
  };
  return UpdateRegistryFromData(keys, sizeof(keys) / sizeof(keys[0]), do_register);
}
