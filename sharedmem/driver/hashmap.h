// The driver's string-keyed hash map: open addressing over slots that hold a
// key pointer and a value pointer. The map stores the key pointer it is
// given; callers keep each key alive while it is in the map. No locking.
#pragma once
#include <ntddk.h>

#define HM_OK 0
#define HM_FULL (-2)
#define HM_MISSING (-3)
#define HM_NO_MEMORY (-4)
#define HM_EXISTS (-5)

#define HASHMAP_TAG 'lfds'
#define HASHMAP_INITIAL_SIZE 256
#define HASHMAP_MAX_PROBE 8

typedef struct _hashmap_slot_t {
  const char *key;
  LONG in_use;
  void *value;
} hashmap_slot_t;

typedef struct _hashmap_t {
  LONG table_size;
  LONG size;
  hashmap_slot_t *data;
} hashmap_t;

typedef int (*hashmap_cb)(void *value, void *argument);

// A new empty map of 256 slots, or null (nothing left allocated).
hashmap_t *hashmap_create(void);
// HM_OK, HM_NO_MEMORY (map unchanged) or HM_EXISTS (value unchanged).
int hashmap_put(hashmap_t *map, const char *key, void *value);
// HM_OK with the value, or HM_MISSING with null.
int hashmap_get(hashmap_t *map, const char *key, void **value);
// HM_OK with the removed value (when asked), or HM_MISSING.
int hashmap_remove(hashmap_t *map, const char *key, void **value);
// HM_MISSING for an absent or empty map; else the first nonzero callback result, or 0.
int hashmap_iterate(hashmap_t *map, hashmap_cb cb, void *argument);
// Calls cb for every element (last slot first), then frees the map.
void hashmap_destroy(hashmap_t *map, hashmap_cb cb, void *argument);
// Calls cb for every element (last slot first) and empties the map.
void hashmap_clear(hashmap_t *map, hashmap_cb cb, void *argument);
// Removes every element for which cb returns nonzero; cb may free it then.
void hashmap_remove_where(hashmap_t *map, hashmap_cb cb, void *argument);
// The home slot of a key in a table of table_size slots.
ULONG hashmap_slot_of(const char *key, LONG table_size);

// Element callbacks: free to non-paged pool, or back to a lookaside list.
int free_elem_cb(void *value, void *argument);
int free_lookaside_elem_cb(void *value, void *lookaside);
