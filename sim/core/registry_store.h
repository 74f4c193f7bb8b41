// The machine's registry: one tree in registry.json, written under a file
// lock for each change. A process keeps the tree it read and reuses it until
// the file's change counter moves. String data is stored as UTF-16LE bytes,
// as Windows keeps it; the A functions convert.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "sim/core/sim_core.h"

namespace sim::reg {

struct Value {
  std::string name;  // UTF-8; "" is the default value
  DWORD type = 0;
  std::vector<uint8_t> data;
};

struct Key {
  std::string name;
  std::vector<Value> values;  // enumeration order
  std::vector<Key> keys;      // enumeration order
  bool is_volatile = false;   // REG_OPTION_VOLATILE: gone when the machine boots again
};

// Key paths: "HKLM\SYSTEM\Setup" or "HKEY_LOCAL_MACHINE\SYSTEM\Setup";
// HKCR is HKLM\SOFTWARE\Classes. Returns the hive-first component list.
std::vector<std::string> split_key_path(const std::string &path);

// Runs `fn` on a copy of the machine's tree under its lock; saves the copy
// when fn returns true.
void with_tree(const std::string &dir, const std::function<bool(Key &root)> &fn);
// Runs `fn` on the machine's current tree, without the lock while the tree
// this process read last is still current.
void view_tree(const std::string &dir, const std::function<void(const Key &root)> &fn);

Key *find(Key &root, const std::vector<std::string> &path);
const Key *find(const Key &root, const std::vector<std::string> &path);
// Creates what is missing of `path`; the keys it creates are volatile when
// `make_volatile` is set.
Key *create(Key &root, const std::vector<std::string> &path, bool *created, bool make_volatile = false);
Value *find_value(Key &k, const std::string &name);
const Value *find_value(const Key &k, const std::string &name);

// Host-side helpers for seeding and checking a machine.
void set_value(const std::string &dir, const std::string &key, const std::string &name, DWORD type,
               const std::vector<uint8_t> &data);
void set_sz(const std::string &dir, const std::string &key, const std::string &name, const std::string &text,
            bool with_nul = false, DWORD type = 1);
void set_dword(const std::string &dir, const std::string &key, const std::string &name, DWORD v);
std::optional<Value> get_value(const std::string &dir, const std::string &key, const std::string &name);
// The value's text: UTF-16 data up to its first NUL, as UTF-8.
std::optional<std::string> get_sz(const std::string &dir, const std::string &key, const std::string &name);
bool key_exists(const std::string &dir, const std::string &key);
void create_key(const std::string &dir, const std::string &key);
void delete_tree(const std::string &dir, const std::string &key);
// What a boot does to the registry: every volatile key goes, with its subkeys.
void drop_volatile_keys(const std::string &dir);
std::vector<std::string> subkeys(const std::string &dir, const std::string &key);
std::vector<Value> values(const std::string &dir, const std::string &key);
// Reorders the values of `key` for enumeration (names not listed keep their order, after).
void order_values(const std::string &dir, const std::string &key, const std::vector<std::string> &names);
// Reorders the subkeys of `key` likewise. Keys enumerate in the order they
// were created; Windows lists them sorted by name, so a test that depends on
// the order sets it.
void order_subkeys(const std::string &dir, const std::string &key, const std::vector<std::string> &names);

std::vector<uint8_t> utf16_bytes(const std::wstring &w);
std::wstring from_utf16_bytes(const uint8_t *p, size_t n);

}  // namespace sim::reg
