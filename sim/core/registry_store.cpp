// The registry tree of a machine, stored in registry.json.
#include "sim/core/registry_store.h"

#include <algorithm>
#include <map>

namespace sim::reg {
namespace {

// Lower-case hex, two digits per byte, the form value data takes in registry.json.
std::string hex(const std::vector<uint8_t> &d) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Reads pairs of hex digits; an odd trailing digit is dropped.
std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> d;
  for (size_t i = 0; i + 1 < s.size(); i += 2) d.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return d;
}

// Stores each value as name, type and hex data, and subkeys nested the same way; vol is written
// only for volatile keys.
json to_json(const Key &k) {
  json vals = json::array(), keys = json::array();
  for (auto &v : k.values) vals.push_back({{"n", v.name}, {"t", v.type}, {"d", hex(v.data)}});
  for (auto &c : k.keys) keys.push_back(to_json(c));
  json j = {{"n", k.name}, {"v", vals}, {"k", keys}};
  if (k.is_volatile) j["vol"] = true;
  return j;
}

// Missing fields give an empty name, type 0, no data and a key that is not volatile.
Key from_json(const json &j) {
  Key k;
  k.name = j.value("n", "");
  for (auto &v : j.value("v", json::array())) k.values.push_back({v.value("n", ""), v.value("t", 0u), unhex(v.value("d", ""))});
  for (auto &c : j.value("k", json::array())) k.keys.push_back(from_json(c));
  k.is_volatile = j.value("vol", false);
  return k;
}

// load_tree adds any of these hives the root lacks, and split_key_path maps hive names onto them.
const char *kHives[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

// The tree each machine's registry had when this process last read or wrote
// it, with the change stamp it had then. Shared read-only: a new tree
// replaces it whole.
struct TreeCache {
  // Guards by_dir; handing out shared_ptr<const Key> lets readers keep an old tree while a writer
  // installs a new one.
  std::mutex mu;
  std::map<std::string, std::pair<ChangeStamp, std::shared_ptr<const Key>>> by_dir;
};
TreeCache &tree_cache() {
  static auto *c = new TreeCache();
  return *c;
}

// Nothing is cached or returned for an invalid stamp, since without counters there is no telling
// that the file is unchanged.
std::shared_ptr<const Key> cached_tree(const std::string &dir, const ChangeStamp &stamp) {
  if (!stamp.valid()) return nullptr;
  auto &c = tree_cache();
  std::lock_guard<std::mutex> g(c.mu);
  auto it = c.by_dir.find(dir);
  return it != c.by_dir.end() && it->second.first == stamp ? it->second.second : nullptr;
}

void keep_tree(const std::string &dir, const ChangeStamp &stamp, std::shared_ptr<const Key> tree) {
  if (!stamp.valid()) return;
  auto &c = tree_cache();
  std::lock_guard<std::mutex> g(c.mu);
  c.by_dir[dir] = {stamp, std::move(tree)};
}

std::string tree_file(const std::string &dir) { return dir + "/registry.json"; }

// The tree as the file has it now; call under the registry's lock, with the
// stamp taken before reading.
std::shared_ptr<const Key> load_tree(const std::string &dir, const ChangeStamp &stamp) {
  // A missing or non-object file gives an empty root, and absent hives are appended, so even a
  // fresh machine has all four.
  json j = read_json(tree_file(dir), json());
  Key root = j.is_object() ? from_json(j) : Key{};
  for (auto *hive : kHives)
    if (!find(root, {hive})) root.keys.push_back(Key{hive, {}, {}});
  auto tree = std::make_shared<const Key>(std::move(root));
  keep_tree(dir, stamp, tree);
  return tree;
}

}  // namespace

// Splits like file paths, then names the hive in canonical form: hklm, hkcu and hku, and the full
// hive names in any case. HKCR and HKEY_CLASSES_ROOT become HKEY_LOCAL_MACHINE\SOFTWARE\Classes;
// example: hkcr\.txt gives HKEY_LOCAL_MACHINE, SOFTWARE, Classes, .txt. Other first parts are kept
// unchanged.
std::vector<std::string> split_key_path(const std::string &path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  if (parts.empty()) return parts;
  std::string h = lower(parts[0]);
  if (h == "hklm") parts[0] = "HKEY_LOCAL_MACHINE";
  else if (h == "hkcu") parts[0] = "HKEY_CURRENT_USER";
  else if (h == "hku") parts[0] = "HKEY_USERS";
  else if (h == "hkcr" || h == "hkey_classes_root") {
    parts[0] = "Classes";
    parts.insert(parts.begin(), {"HKEY_LOCAL_MACHINE", "SOFTWARE"});
  } else {
    for (auto *hive : kHives)
      if (h == lower(hive)) parts[0] = hive;
  }
  return parts;
}

// Read-modify-write under registry.lock, held from stamp through write so that two writers cannot
// lose each other's edits. fn edits a copy, so the shared cached tree is never changed in place;
// when fn returns false, nothing is written.
void with_tree(const std::string &dir, const std::function<bool(Key &)> &fn) {
  FileLock lock(dir + "/registry.lock");
  ChangeStamp stamp = change_stamp(tree_file(dir));
  auto tree = cached_tree(dir, stamp);
  if (!tree) tree = load_tree(dir, stamp);
  Key work = *tree;
  if (!fn(work)) return;
  write_json(tree_file(dir), to_json(work));
  // Only holders of the lock write the tree: what this process wrote is the
  // tree at the stamp the write left.
  keep_tree(dir, change_stamp(tree_file(dir)), std::make_shared<const Key>(std::move(work)));
}

// Takes no lock when the cache matches the current stamp and loads under the lock otherwise; the
// shared_ptr keeps the tree alive during fn even if another thread replaces the cache entry.
void view_tree(const std::string &dir, const std::function<void(const Key &)> &fn) {
  auto tree = cached_tree(dir, change_stamp(tree_file(dir)));
  if (!tree) {
    FileLock lock(dir + "/registry.lock");
    tree = load_tree(dir, change_stamp(tree_file(dir)));
  }
  fn(*tree);
}

// Case-insensitive walk taking the first matching child at each level; an empty path returns root
// itself.
const Key *find(const Key &root, const std::vector<std::string> &path) {
  const Key *k = &root;
  for (auto &p : path) {
    const Key *next = nullptr;
    for (auto &c : k->keys)
      if (iequals(c.name, p)) {
        next = &c;
        break;
      }
    if (!next) return nullptr;
    k = next;
  }
  return k;
}

Key *find(Key &root, const std::vector<std::string> &path) {
  return const_cast<Key *>(find(static_cast<const Key &>(root), path));
}

// Makes each missing key along the path and sets *created if any was made. Only new keys get
// make_volatile; existing ones keep their flag.
Key *create(Key &root, const std::vector<std::string> &path, bool *created, bool make_volatile) {
  Key *k = &root;
  if (created) *created = false;
  for (auto &p : path) {
    Key *next = nullptr;
    for (auto &c : k->keys)
      if (iequals(c.name, p)) {
        next = &c;
        break;
      }
    if (!next) {
      k->keys.push_back(Key{p, {}, {}, make_volatile});
      next = &k->keys.back();
      if (created) *created = true;
    }
    k = next;
  }
  return k;
}

const Value *find_value(const Key &k, const std::string &name) {
  for (auto &v : k.values)
    if (iequals(v.name, name)) return &v;
  return nullptr;
}

Value *find_value(Key &k, const std::string &name) {
  return const_cast<Value *>(find_value(static_cast<const Key &>(k), name));
}

// UTF-16 little-endian, low byte first, one code unit per wchar_t; bits above 16 are dropped.
std::vector<uint8_t> utf16_bytes(const std::wstring &w) {
  std::vector<uint8_t> d;
  for (wchar_t c : w) {
    d.push_back(uint8_t(uint32_t(c) & 0xFF));
    d.push_back(uint8_t((uint32_t(c) >> 8) & 0xFF));
  }
  return d;
}

// The reverse; an odd last byte is ignored.
std::wstring from_utf16_bytes(const uint8_t *p, size_t n) {
  std::wstring w;
  for (size_t i = 0; i + 1 < n; i += 2) w.push_back(wchar_t(p[i] | (p[i + 1] << 8)));
  return w;
}

// Makes the key when needed. An existing value whose name matches in any case keeps its place and
// spelling and takes the new type and data; otherwise the value is appended.
void set_value(const std::string &dir, const std::string &key, const std::string &name, DWORD type,
               const std::vector<uint8_t> &data) {
  with_tree(dir, [&](Key &root) {
    Key *k = create(root, split_key_path(key), nullptr);
    if (Value *v = find_value(*k, name)) {
      v->type = type;
      v->data = data;
    } else {
      k->values.push_back({name, type, data});
    }
    return true;
  });
}

// with_nul appends one zero code unit to the data; type is stored as given.
void set_sz(const std::string &dir, const std::string &key, const std::string &name, const std::string &text,
            bool with_nul, DWORD type) {
  std::wstring w = from_utf8(text);
  if (with_nul) w.push_back(0);
  set_value(dir, key, name, type, utf16_bytes(w));
}

// Type 4 with the four bytes low first: 0x01020304 gives 04 03 02 01.
void set_dword(const std::string &dir, const std::string &key, const std::string &name, DWORD v) {
  set_value(dir, key, name, 4, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

std::optional<Value> get_value(const std::string &dir, const std::string &key, const std::string &name) {
  std::optional<Value> out;
  view_tree(dir, [&](const Key &root) {
    if (const Key *k = find(root, split_key_path(key)))
      if (const Value *v = find_value(*k, name)) out = *v;
  });
  return out;
}

// Cuts at the first zero code unit, so data without one is taken whole; a missing value gives
// nullopt.
std::optional<std::string> get_sz(const std::string &dir, const std::string &key, const std::string &name) {
  auto v = get_value(dir, key, name);
  if (!v) return std::nullopt;
  std::wstring w = from_utf16_bytes(v->data.data(), v->data.size());
  size_t nul = w.find(L'\0');
  if (nul != std::wstring::npos) w.resize(nul);
  return to_utf8(w);
}

bool key_exists(const std::string &dir, const std::string &key) {
  bool found = false;
  view_tree(dir, [&](const Key &root) { found = find(root, split_key_path(key)) != nullptr; });
  return found;
}

void create_key(const std::string &dir, const std::string &key) {
  with_tree(dir, [&](Key &root) {
    create(root, split_key_path(key), nullptr);
    return true;
  });
}

// Paths of fewer than two parts are ignored, so a hive is never removed. The first child matching
// in any case goes with everything below it; nothing is written when the parent or the child is
// missing.
void delete_tree(const std::string &dir, const std::string &key) {
  auto path = split_key_path(key);
  if (path.size() < 2) return;
  with_tree(dir, [&](Key &root) {
    std::string last = path.back();
    path.pop_back();
    Key *parent = find(root, path);
    if (!parent) return false;
    for (auto it = parent->keys.begin(); it != parent->keys.end(); ++it)
      if (iequals(it->name, last)) {
        parent->keys.erase(it);
        return true;
      }
    return false;
  });
}

namespace {
// Removes volatile children first and then recurses only into the survivors, since a volatile
// key's subtree goes with it.
void drop_volatile(Key &k) {
  k.keys.erase(std::remove_if(k.keys.begin(), k.keys.end(), [](const Key &c) { return c.is_volatile; }), k.keys.end());
  for (auto &c : k.keys) drop_volatile(c);
}
}  // namespace

void drop_volatile_keys(const std::string &dir) {
  with_tree(dir, [](Key &root) {
    drop_volatile(root);
    return true;
  });
}

// Names in stored order; empty when the key is missing.
std::vector<std::string> subkeys(const std::string &dir, const std::string &key) {
  std::vector<std::string> out;
  view_tree(dir, [&](const Key &root) {
    if (const Key *k = find(root, split_key_path(key)))
      for (auto &c : k->keys) out.push_back(c.name);
  });
  return out;
}

std::vector<Value> values(const std::string &dir, const std::string &key) {
  std::vector<Value> out;
  view_tree(dir, [&](const Key &root) {
    if (const Key *k = find(root, split_key_path(key))) out = k->values;
  });
  return out;
}

namespace {
// Puts the items named in `names` first, in that order; the rest follow as they were.
template <class T>
void reorder(std::vector<T> &items, const std::vector<std::string> &names) {
  // Example: items b, a, c with names C, x, b give c, b, a. Names match in any case, each takes at
  // most one item, and unknown names are skipped.
  std::vector<T> ordered, rest = items;
  for (auto &n : names)
    for (auto it = rest.begin(); it != rest.end(); ++it)
      if (iequals(it->name, n)) {
        ordered.push_back(*it);
        rest.erase(it);
        break;
      }
  ordered.insert(ordered.end(), rest.begin(), rest.end());
  items = ordered;
}
}  // namespace

// Nothing is written when the key is missing.
void order_values(const std::string &dir, const std::string &key, const std::vector<std::string> &names) {
  with_tree(dir, [&](Key &root) {
    Key *k = find(root, split_key_path(key));
    if (!k) return false;
    reorder(k->values, names);
    return true;
  });
}

void order_subkeys(const std::string &dir, const std::string &key, const std::vector<std::string> &names) {
  with_tree(dir, [&](Key &root) {
    Key *k = find(root, split_key_path(key));
    if (!k) return false;
    reorder(k->keys, names);
    return true;
  });
}

}  // namespace sim::reg
