// The two shared rings in BAR 3 and their entries, in the shared-ring
// discipline of Xen's io/ring.h; the push operations every sender uses.
#pragma once
#include <ntddk.h>

#pragma pack(push, 1)
typedef struct _ioring_request_t {
  SHORT src_port;
  SHORT dst_port;
  USHORT flags;
  USHORT reserved;
  ULONG offset;
  ULONG size;
} ioring_request_t;

typedef struct _ioring_response_t {
  SHORT src_port;
  SHORT dst_port;
  ULONG offset;
  SHORT kind;
  UCHAR unused[6];
} ioring_response_t;

typedef union _ioring_entry_t {
  ioring_request_t req;
  ioring_response_t rsp;
} ioring_entry_t;

typedef struct _ioring_sring_t {
  volatile ULONG req_prod;
  volatile ULONG req_event;
  volatile ULONG rsp_prod;
  volatile ULONG rsp_event;
  UCHAR reserved[48];
  ioring_entry_t ring[1];
} ioring_sring_t;
#pragma pack(pop)

typedef struct _ioring_front_ring_t {
  volatile ULONG req_prod_pvt;
  ULONG rsp_cons;
  ULONG nr_ents;
  ioring_sring_t *sring;
} ioring_front_ring_t;

typedef struct _ioring_back_ring_t {
  // Advanced under rsp_lock, read whole by the request consumer's index check.
  volatile ULONG rsp_prod_pvt;
  ULONG req_cons;
  ULONG nr_ents;
  ioring_sring_t *sring;
  // What this side last stored into the shared req_event, which only this
  // side writes and the peer's ring start sets back to 1: a restart shows
  // there also to a side that has answered nothing. Under rsp_lock.
  ULONG req_event_pvt;
} ioring_back_ring_t;

// Request flags.
#define GPUTXF_connect_data 1
#define GPUTXF_tx_data 2
#define GPUTXF_exit_data 8
#define GPUVM_poweroff_data 16
#define GPUTXF_udp_data 32
#define GPUTXF_heartbeat_data 64
// Response kinds.
#define GPURXF_free_reply 0
#define GPURXF_heartbeat_reply 3
#define GPURXF_exit_reply 4
#define GPUIF_RSP_FOR_MISSED 5
#define GPURXF_connect_reply 128

typedef enum _notify_rule_t { NOTIFY_TESTED, NOTIFY_ALWAYS_AFTER_UNLOCK, NOTIFY_ALWAYS_BEFORE_UNLOCK } notify_rule_t;

struct _vmbridge_info_t;

// The largest power of two not above (bytes - 64) / 16.
ULONG ring_entries_for(ULONG bytes);
void ring_init_shared(ioring_sring_t *sring);
void ring_attach_front(ioring_front_ring_t *ring, ioring_sring_t *sring, ULONG bytes);
void ring_attach_back(ioring_back_ring_t *ring, ioring_sring_t *sring, ULONG bytes);
// Attaches both rings of the ring area by role and resets their shared
// headers; each ring is attached under its push lock (tx_ring_lock, rsp_lock).
void ring_attach_by_role(struct _vmbridge_info_t *xi);
// Detaches both rings, under their push locks, before the ring area is unmapped.
void ring_detach(struct _vmbridge_info_t *xi);

// Puts one request on the own request ring (takes tx_ring_lock). FALSE when
// nothing was written: suspending, no ring, no free slot for its kind, or a
// ring the peer started afresh that this side has not followed yet (then
// *no_room, when given, is TRUE: the same request may go later).
BOOLEAN VGPU_PutCbOnRing(struct _vmbridge_info_t *xi, SHORT src_port, SHORT dst_port, USHORT flags, ULONG offset,
                         ULONG size, notify_rule_t rule, BOOLEAN *no_room = nullptr);
// Whether the peer started its request ring afresh since this side last
// followed it: an index there that only this side writes (rsp_prod,
// req_event) no longer holds what this side stored. The caller holds rsp_lock.
bool back_ring_restarted(const ioring_back_ring_t *ring);
// Asks the peer for a notification at request index `index` (the shared
// req_event), in one step against the peer's restart of its ring. FALSE,
// with nothing stored, when the peer started the ring afresh meanwhile. The
// caller holds rx_lock; takes rsp_lock.
BOOLEAN ask_for_requests(struct _vmbridge_info_t *xi, ULONG index);
// Puts one response on the peer's request ring; the caller holds rsp_lock.
// Nothing goes onto a ring the peer started afresh that this side has not
// followed yet: the answer is for the session before.
void make_rx_response(struct _vmbridge_info_t *xi, SHORT src_port, SHORT dst_port, ULONG offset, SHORT kind);
// make_rx_response under rsp_lock, for a caller at dispatch level (in the
// DPC, or holding a spin lock that may take rsp_lock).
void respond_at_dpc_level(struct _vmbridge_info_t *xi, SHORT src_port, SHORT dst_port, ULONG offset, SHORT kind);
// The peer published a ring index that the ring discipline rules out: the
// consumers leave the rings alone until they are initialised again.
void mark_peer_broken(struct _vmbridge_info_t *xi, const char *index, ULONG prod, ULONG cons);
// Answers a heartbeat request; the caller holds rsp_lock.
void push_heartbeat_reply(struct _vmbridge_info_t *xi);
