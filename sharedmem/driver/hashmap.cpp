// The string-keyed hash map: CRC-32 of the key, mixed, modulo the table
// size; at most 8 slots probed from the home slot.
#include "sharedmem/driver/hashmap.h"

#include "sharedmem/driver/vmbridge.h"

namespace {

// Built by the compiler: a kernel driver runs no dynamic initialisers.
struct CrcTable {
  ULONG t[256];
  constexpr CrcTable() : t() {
    for (ULONG i = 0; i < 256; ++i) {
      ULONG c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr CrcTable g_crc;

hashmap_slot_t *new_table(LONG size) {
  SIZE_T bytes = SIZE_T(size) * sizeof(hashmap_slot_t);
  auto *t = static_cast<hashmap_slot_t *>(ExAllocatePoolWithTag(NonPagedPool, bytes, HASHMAP_TAG));
  if (t) RtlZeroMemory(t, bytes);
  return t;
}

bool same_key(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// The slot for putting `key`: the slot holding the key, else the first free
// slot, within reach of its home; HM_FULL when none is or the map is half
// full. The key may lie behind a slot freed by a removal, so the whole
// window is searched for it before a free slot is taken.
int hashmap_probe(hashmap_t *m, const char *key, LONG *slot) {
  if (m->size >= m->table_size / 2) return HM_FULL;
  LONG at = LONG(hashmap_slot_of(key, m->table_size));
  LONG free_slot = -1;
  for (int i = 0; i < HASHMAP_MAX_PROBE; ++i) {
    hashmap_slot_t &s = m->data[at];
    if (s.in_use && same_key(s.key, key)) {
      *slot = at;
      return HM_OK;
    }
    if (!s.in_use && free_slot < 0) free_slot = at;
    at = (at + 1) % m->table_size;
  }
  if (free_slot < 0) return HM_FULL;
  *slot = free_slot;
  return HM_OK;
}

// The slot holding `key`, or -1; looks past free slots.
LONG hashmap_find(hashmap_t *m, const char *key) {
  LONG at = LONG(hashmap_slot_of(key, m->table_size));
  for (int i = 0; i < HASHMAP_MAX_PROBE; ++i) {
    hashmap_slot_t &s = m->data[at];
    if (s.in_use && same_key(s.key, key)) return at;
    at = (at + 1) % m->table_size;
  }
  return -1;
}

// Doubles the table and puts every element again; the map is left as it was on failure.
int hashmap_grow(hashmap_t *m) {
  LONG old_size = m->table_size, old_count = m->size;
  hashmap_slot_t *old = m->data;
  hashmap_slot_t *bigger = new_table(old_size * 2);
  if (!bigger) return HM_NO_MEMORY;
  m->data = bigger;
  m->table_size = old_size * 2;
  m->size = 0;
  for (LONG i = 0; i < old_size; ++i) {
    if (!old[i].in_use) continue;
    int r = hashmap_put(m, old[i].key, old[i].value);
    if (r != HM_OK) {
      ExFreePoolWithTag(m->data, HASHMAP_TAG);
      m->data = old;
      m->table_size = old_size;
      m->size = old_count;
      return HM_NO_MEMORY;
    }
  }
  ExFreePoolWithTag(old, HASHMAP_TAG);
  return HM_OK;
}

void walk_and_clear(hashmap_t *m, hashmap_cb cb, void *argument) {
  for (LONG i = m->table_size - 1; i >= 0; --i) {
    hashmap_slot_t &s = m->data[i];
    if (s.in_use && cb) cb(s.value, argument);
    s.key = nullptr;
    s.value = nullptr;
    s.in_use = 0;
  }
}

}  // namespace

ULONG hashmap_slot_of(const char *key, LONG table_size) {
  ULONG crc = 0;
  for (const UCHAR *p = reinterpret_cast<const UCHAR *>(key); *p; ++p) crc = g_crc.t[(crc ^ *p) & 0xFF] ^ (crc >> 8);
  ULONG k = crc * 0x1001u;
  k ^= k >> 22;
  k *= 0x11u;
  k ^= k >> 9;
  k *= 0x401u;
  k ^= k >> 2;
  k *= 0x81u;
  k ^= k >> 12;
  k >>= 3;
  k *= 0x9E3779B1u;
  return k % ULONG(table_size);
}

hashmap_t *hashmap_create(void) {
  auto *m = static_cast<hashmap_t *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(hashmap_t), HASHMAP_TAG));
  if (!m) return nullptr;
  m->data = new_table(HASHMAP_INITIAL_SIZE);
  if (!m->data) {
    ExFreePoolWithTag(m, HASHMAP_TAG);
    return nullptr;
  }
  m->table_size = HASHMAP_INITIAL_SIZE;
  m->size = 0;
  return m;
}

int hashmap_put(hashmap_t *m, const char *key, void *value) {
  LONG slot = 0;
  int r = hashmap_probe(m, key, &slot);
  while (r == HM_FULL) {
    if (hashmap_grow(m) != HM_OK) return HM_NO_MEMORY;
    r = hashmap_probe(m, key, &slot);
  }
  hashmap_slot_t &s = m->data[slot];
  if (s.in_use) return HM_EXISTS;
  s.key = key;
  s.value = value;
  s.in_use = 1;
  m->size++;
  return HM_OK;
}

int hashmap_get(hashmap_t *m, const char *key, void **value) {
  *value = nullptr;
  LONG at = hashmap_find(m, key);
  if (at < 0) return HM_MISSING;
  *value = m->data[at].value;
  return HM_OK;
}

int hashmap_remove(hashmap_t *m, const char *key, void **value) {
  if (value) *value = nullptr;
  LONG at = hashmap_find(m, key);
  if (at < 0) return HM_MISSING;
  if (value) *value = m->data[at].value;
  m->data[at].key = nullptr;
  m->data[at].value = nullptr;
  m->data[at].in_use = 0;
  m->size--;
  return HM_OK;
}

int hashmap_iterate(hashmap_t *m, hashmap_cb cb, void *argument) {
  if (!m || m->size <= 0) return HM_MISSING;
  for (LONG i = 0; i < m->table_size; ++i) {
    if (!m->data[i].in_use) continue;
    int r = cb(m->data[i].value, argument);
    if (r != 0) return r;
  }
  return HM_OK;
}

void hashmap_destroy(hashmap_t *m, hashmap_cb cb, void *argument) {
  if (!m) return;
  walk_and_clear(m, cb, argument);
  ExFreePoolWithTag(m->data, HASHMAP_TAG);
  ExFreePoolWithTag(m, HASHMAP_TAG);
}

void hashmap_clear(hashmap_t *m, hashmap_cb cb, void *argument) {
  if (!m) return;
  walk_and_clear(m, cb, argument);
  m->size = 0;
}

void hashmap_remove_where(hashmap_t *m, hashmap_cb cb, void *argument) {
  if (!m) return;
  for (LONG i = 0; i < m->table_size; ++i) {
    hashmap_slot_t &s = m->data[i];
    if (!s.in_use || !cb(s.value, argument)) continue;
    s.key = nullptr;
    s.value = nullptr;
    s.in_use = 0;
    m->size--;
  }
}

int free_elem_cb(void *value, void *) {
  if (value) ExFreePoolWithTag(value, VMBRIDGE_TAG);
  return 0;
}

int free_lookaside_elem_cb(void *value, void *lookaside) {
  if (value) ExFreeToNPagedLookasideList(static_cast<PNPAGED_LOOKASIDE_LIST>(lookaside), value);
  return 0;
}
