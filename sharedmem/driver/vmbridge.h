// vmbridge: the driver of the inter-VM shared-memory PCI device. The device
// context, the file-object context, the driver-wide globals and the routines
// that the driver's files share.
//
// Locks of the device context. "spin" locks are taken in the in-stack queued
// form (the at-DPC-level acquire where the code already runs at dispatch
// level); held, they raise to DISPATCH_LEVEL. Order: a lock may take only the
// locks named in its last column, and no other lock while it is held.
// file_lock and pidToMemMap_mutex are initialised once, at device add: the
// clean-up of a handle of an earlier start takes them while the device may be
// starting again. The others are set up at each start.
//
// lock                 guards                                   highest IRQL   may take inside
// hold_lock            a handle's closed flag: every change a   DISPATCH       what its step takes, each lock
//  (FILE_CONTEXT)      request of the handle makes to its                      as its own row allows: appid_lock,
//                      port's state runs under it while the                    bind_lock, exit_lock,
//                      flag is clear (handle_step,                             exit_seen_lock, udp_lock,
//                      port_state.h); the handle's clean-up                    port_queue_lock, tx_queue_lock,
//                      sets the flag under it first                            malloc_mem_map_lock, tx_ring_lock
// file_lock (KMUTEX)   file create/cleanup against suspend and  PASSIVE        pidToMemMap_mutex, dpc_lock,
//                      the run-time state's teardown (the                      any spin lock one at a time
//                      holder may wait for timer callbacks and
//                      the DPC: they never take it)
// pidToMemMap_mutex    pidToMemMap; at a start the new map,     APC            elem_mutex
//                      mmapNums 0 and start_count + 1 at once
// elem_mutex (fast)    a process's open_count, mapping          APC            none
// power_lock (event)   one suspend or resume at a time          PASSIVE        file_lock
// dpc_lock             the DPC body against suspend and the     DISPATCH       rx_lock, tx_gc_lock and what
//                      heartbeat's peer clean-up                               they may take; peer clean-up's
// rx_lock              rx_ring's consumer side, rx tables       DISPATCH       one of: heartbeat_lock, rsp_lock,
//                                                                              appid_lock,
//                                                                              exit_lock, port_queue_lock,
//                                                                              exit_seen_lock, malloc_mem_map_lock,
//                                                                              tx_queue_lock, tx_ring_lock,
//                                                                              evtchn_lock, pool_lock, udp_lock;
//                                                                              tx_gc_lock (then tx_ring_lock)
//                                                                              to follow a peer's restart; a
//                                                                              parked receive's hold_lock (then
//                                                                              udp_lock or port_queue_lock)
// tx_gc_lock           tx_ring's response side (rsp_cons)       DISPATCH       one of: heartbeat_lock,
//                                                                              malloc_mem_map_lock, tx_queue_lock,
//                                                                              appid_lock (a drained port's release,
//                                                                              a connect reply), tx_ring_lock (the
//                                                                              exit a stray connect reply gets)
// tx_queue_lock        tx_queue; a send's last checks (the      DISPATCH       tx_ring_lock, malloc_mem_map_lock
//                      port's exit flags and peer port) and                    (pool_lock inside), appid_lock
//                      its block marked sent together with                     (the port's peer port)
//                      its queuing or its push, against the
//                      sweeps of a port's blocks and the queue
//                      drops of the clean-ups
// tx_ring_lock         pushes onto the own request ring         DISPATCH       none
// rsp_lock             pushes onto the peer ring's responses,   DISPATCH       none
//                      rx_ring's req_event_pvt
// appid_lock           multiAppMapAppidAsEntry, map_local_dest, DISPATCH       bitmap_lock
//                      conn_state: each port's connection
// bitmap_lock          the port bitmap, next_port_id            DISPATCH       none
// malloc_mem_map_lock  malloc_mem_map[], draining[]              DISPATCH       pool_lock
// pool_lock            the own pool (buddy allocator), mempool  DISPATCH       none
// udp_lock             a port's receive records (udpFreeMemMap, DISPATCH       one of: rsp_lock (the answers
//                      rx_held_map), its count of taken                        a taking or a clean-up owes),
//                                                                              appid_lock (an accept's or a
//                                                                              refusal's change of connection)
//                      entries (rx_nums_user; rx_nums when
//                      reset), rx_held but the consumer's
//                      filing: a taking and each clean-up
//                      are one step
//                      (the binding zeroes rx_held before it
//                      is seen: nothing counts for it before)
// heartbeat_lock       the four heartbeat counters              DISPATCH       none
// evtchn_lock          the channel's flags and port, this       DISPATCH       none
//                      side's half of the handshake record
// exit_lock            exit_flag[], local_exit_flag[]           DISPATCH       none
// bind_lock            local_exit_flag[] at binding             DISPATCH       none
// exit_seen_lock       exit_seen[]                              DISPATCH       none
// port_queue_lock      port_queue[] retrievals, and a receive's DISPATCH       none
//                      parking against the consumer's filing
#pragma once
#include <ntddk.h>
#include <wdf.h>
#include <ntstrsafe.h>
#include <xenpci.h>

#include "sharedmem/include/vmbridge_ioctl.h"
#include "sharedmem/driver/buddy_pool.h"
#include "sharedmem/driver/hashmap.h"
#include "sharedmem/driver/rings.h"

#define VMBRIDGE_TAG 'vbrg'

#define PORT_COUNT 32
#define CREATE_PORT_BEGIN 4
#define INVALID_PORT (-1)
#define HEARTBEAT_PORT (-2)
#define CONTROL_PORT (-3)

#define RX_TABLE_SLOTS 16384
// Entries of each ring: the largest power of two not above (0x3F000 - 64) / 16.
#define RING_SLOTS 8192
// The send credit is the own ring's free slots: every push takes one, every
// response consumed gives one back, so requests never overrun the responses
// the peer has not yet written, nor those this side has not yet read.
#define TX_FREE_SLOTS_START RING_SLOTS
// Free slots that requests carrying a block (connection data, datagrams)
// leave to the others: a block is answered only when its reader gives it
// back, the heartbeat, connects, exits and the power-off notice as soon as
// the peer reads them. A reader that holds every block it is sent so holds
// up data, never the requests that keep the channel and its connections.
#define TX_CONTROL_RESERVE 256
#define RX_TOO_SLOW_LIMIT 0x4000

// BAR 3: rings, identity page, handshake page.
#define IORING_AREA_SIZE 0x7E000
#define IORING_HALF_SIZE 0x3F000
#define IORING_MMIO_LIMIT 0x100000
#define SHM_PAGE_SIZE 0x1000
#define REG_BLOCK_MIN_LEN 64

// Register offsets of the I/O block (BAR 2).
#define REG_INTR_MASK 0
#define REG_OWN_VM_ID 8
#define REG_BAR3_MAP_ADDR 16
#define REG_BAR4_MAP_ADDR 20
#define REG_BAR5_MAP_ADDR 24
#define REG_BAR3_UNMAP_ADDR 28
#define REG_BAR4_UNMAP_ADDR 32
#define REG_BAR5_UNMAP_ADDR 36
#define REG_VMBRIDGE_ROLE 40
#define REG_LOCAL_DOM_ID 44
#define REG_REMOTE_DOM_ID 48
#define REG_DEST_VM_ID 52
#define REG_DOM_UUID_LEN 56
#define REG_DOM_UUID_DATA 60

#define ROLE_GSD 1
#define ROLE_APPVM 2
#define DOM_UUID_MAX 255

// The identity page at BAR 3 offset 0x7E000, shared by both VMs.
#pragma pack(push, 1)
typedef struct _shm_spe_info_t {
  volatile ULONG gsvm_domid;  // written by the GSD VM
  volatile ULONG gdvm_domid;  // written by the appvm
  UCHAR unused[260];
  volatile CHAR local_domid_uuid[256];
} shm_spe_info_t;

// The event-channel handshake record at BAR 3 offset 0x7F000.
typedef struct _domu_evtchn_info_t {
  volatile ULONG appvm_port;   // the appvm's unbound port for the GSD domain
  volatile ULONG gsd_port;     // the GSD VM's port bound to it
  volatile USHORT appvm_domid; // the appvm's domain id
  volatile USHORT gsd_domid;   // the GSD VM's domain id, written last
} domu_evtchn_info_t;
#pragma pack(pop)

typedef struct _FILE_CONTEXT {
  PVOID tx_kva;
  PMDL tx_mdl;
  PVOID tx_mappedUserMem;
  ULONG tx_len;
  PVOID rx_kva;
  PMDL rx_mdl;
  PVOID rx_mappedUserMem;
  ULONG rx_len;
  // The opening process's shared mapping record (a mem_map_elem_t), which
  // this handle counts in; the last handle to go unmaps and frees it.
  struct _mem_map_elem_t *owner;
  // Port ids this handle took with IOCTL_GET_FREE_PORT or IOCTL_CREATE_PORT
  // (bit per port); those it has not bound go back at its cleanup.
  volatile LONG handed_ids;
  // own_vmid_text as it was when the handle was opened (under file_lock):
  // the handle's application key ends with it.
  CHAR vmid_text[9];
  // The device's start_count when the handle was opened: a handle of an
  // earlier start keeps its mapping, and has no port or ids in this one.
  LONG start;
  // The handle's hold on its port (port_state.h). `closed` is set once,
  // under hold_lock, as the handle's clean-up begins; a request changes its
  // port's state only under hold_lock while it is clear. closed_event, a
  // notification event set with it, ends the waits of the handle's requests.
  KSPIN_LOCK hold_lock;
  LONG closed;
  KEVENT closed_event;
} FILE_CONTEXT, *PFILE_CONTEXT;

// One per bound handle, in multiAppMapAppidAsEntry under appid_lock.
typedef struct _appid_entry_t {
  CHAR key[32];  // the application key, first: the map keeps a pointer to it
  LONG map_idx;
} appid_entry_t;

// One per block handed out by IOCTL_GET_FREE_MEM and not yet back, in the
// port's malloc_mem_map under malloc_mem_map_lock.
typedef struct _malloc_mem_elem_t {
  CHAR key[64];  // the offset as "%lu", first: the map keeps a pointer to it
  LONG offset;   // of the caller's area from buddy_base_addr
  ULONG size;    // bytes the caller asked for: the block holds at least these
  UCHAR sent;    // BLOCK_*: put on the ring once, no second time
} malloc_mem_elem_t;
// How a block of malloc_mem_map went out. A block lent to a port of the
// peer (a connection's or a datagram's) is the peer's to read until its free
// reply comes or the peer VM goes: it stays out of the pool until then, and
// so does its port. A block sent while the port had no connection names no
// port of the peer, and nobody answers it.
#define BLOCK_UNSENT 0
#define BLOCK_SENT_CONNECTION 1
#define BLOCK_SENT_DATAGRAM 2
#define BLOCK_SENT_NOWHERE 3

// One per received block not yet given back, under udp_lock: a datagram's
// in the receiving port's udpFreeMemMap, a connection block's (taken by the
// client) in its rx_held_map. src_port is where its free reply goes.
typedef struct _udp_free_elem_t {
  CHAR key[20];  // the offset in the peer pool as "%lu", first
  LONG src_port;
} udp_free_elem_t;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_CONTEXT, GetFileContext)

typedef struct _vmbridge_device_info_t {
  LONGLONG bar0_phys;
  ULONG bar0_len;
  PVOID bar0_csr;
  ULONG io_base;
  ULONG io_len;
  LONGLONG bar3_phys;
  ULONG bar3_len;
  shm_spe_info_t *shm_spe_info;
  ULONG ioring_ioaddr_size;
  PUCHAR ioring;
  LONGLONG own_pool_phys;
  ULONG own_pool_len;
  PUCHAR own_pool_va;
  PMDL buddy_pmdl;
  PUCHAR buddy_base_addr;
  LONGLONG peer_pool_phys;
  ULONG peer_pool_len;
  PUCHAR peer_pool_va;
  // BARs 4 and 5 as the resource list gave them, for their map and unmap registers.
  LONGLONG bar4_phys;
  LONGLONG bar5_phys;
} vmbridge_device_info_t;

// Fields marked volatile are read without a lock by other threads (timers,
// the DPC, the event-channel routine, client threads): every access to them
// is one whole read or write (ReadNoFence and its kin), under the field's
// lock or not.
typedef struct _vmbridge_info_t {
  // device state
  UCHAR device_added;
  volatile UCHAR connected;
  volatile UCHAR shutting_down;
  volatile UCHAR tx_stopped;
  volatile UCHAR dpc_stopped;
  // Set when the default queue stops (the device leaves D0) and cleared at
  // every D0 entry: the requests waiting in the driver end their waits.
  volatile UCHAR io_stopping;
  // D0 entries from D3Final so far; raised under pidToMemMap_mutex.
  volatile LONG start_count;

  vmbridge_device_info_t vmbridge_device_info;
  PMDL ring_mdl[2];
  UCHAR bar3_mapped, bar4_mapped, bar5_mapped;
  ULONG ioring_mmio_alloc;

  KDPC rxtx_dpc;

  // transmit side
  NPAGED_LOOKASIDE_LIST tx_elem_lookaside;
  UCHAR tx_lookaside_ready;
  KSPIN_LOCK tx_queue_lock;
  ioring_front_ring_t tx_ring;
  KSPIN_LOCK tx_ring_lock;
  volatile LONG tx_free_slots;
  // Set when the peer published ring indexes that no peer following the ring
  // discipline could; the consumers leave the rings alone until they are
  // initialised again (peer power-off, restore).
  volatile UCHAR peer_broken;
  LIST_ENTRY tx_queue;

  // receive side
  KEVENT rx_event[PORT_COUNT];
  volatile ULONG rx_nums[PORT_COUNT];
  volatile ULONG rx_nums_user[PORT_COUNT];
  KSPIN_LOCK rx_lock;
  ioring_back_ring_t rx_ring;
  KSPIN_LOCK rsp_lock;
  // Connection blocks dropped because they came from a port that is not the
  // connection's peer (interlocked).
  volatile LONG foreign_blocks_dropped;
  // Free replies that named no block the port has lent out: a hostile peer's,
  // or a stale one (interlocked). They change nothing.
  volatile LONG stale_free_replies;

  WDFQUEUE default_queue;
  LONG i_own_vmid;
  CHAR own_vmid_text[9];
  volatile LONG i_dest_vmid;

  ioring_request_t (*rx_table)[RX_TABLE_SLOTS];  // PORT_COUNT tables, driver memory
  ULONG rx_too_slow_limit;

  mempool_t *mempool;
  KSPIN_LOCK pool_lock;

  hashmap_t *pidToMemMap;
  FAST_MUTEX pidToMemMap_mutex;  // initialised at device add, never again

  UCHAR *appid_bitmap;
  KSPIN_LOCK bitmap_lock;
  hashmap_t *multiAppMapAppidAsEntry;
  KSPIN_LOCK appid_lock;
  UCHAR dispatcher_running[4];
  // {own port, peer port of the port's connection}. The connection is the
  // peer half together with conn_state (CONN_*): one value, changed only by
  // change_connection (port_connection.cpp).
  SHORT map_local_dest[PORT_COUNT][2];
  UCHAR conn_state[PORT_COUNT];
  KSPIN_LOCK tx_gc_lock;
  volatile SHORT exit_flag[PORT_COUNT];
  KSPIN_LOCK exit_lock;
  volatile SHORT local_exit_flag[PORT_COUNT];
  KSPIN_LOCK bind_lock;

  // heartbeat
  ULONG local_domid;
  ULONG remote_domid;
  WDFTIMER heartbeat_timer;
  // The four counters change and are read only under heartbeat_lock.
  SHORT heartbeat_seen;
  KSPIN_LOCK heartbeat_lock;
  SHORT peer_alive;
  USHORT ack_wait_s;
  SHORT heartbeat_misses;

  // blocks
  NPAGED_LOOKASIDE_LIST malloc_elem_lookaside;
  UCHAR malloc_lookaside_ready;
  hashmap_t *malloc_mem_map[PORT_COUNT];
  KSPIN_LOCK malloc_mem_map_lock;
  volatile LONG rx_held[PORT_COUNT];
  // Which exits of the port were seen, counted apart: bit 1 the local
  // application's, bit 2 the peer application's. Both free the port.
  UCHAR exit_seen[PORT_COUNT];
  KSPIN_LOCK exit_seen_lock;
  // 1 while a closed port waits for the free replies of blocks it lent to
  // the peer: their readers may still read them, so the blocks, the port and
  // its id stay until the replies come or the peer VM goes.
  UCHAR draining[PORT_COUNT];
  volatile LONG tx_outstanding[PORT_COUNT];

  // event channel
  domu_evtchn_info_t *domu_evtchn_info;
  WDFTIMER evtchn_timer;
  SHORT evt_local_domid;
  SHORT evt_remote_domid;
  // A handshake tick holds evtchn_lock throughout, so the channel's state
  // and this side's fields of the handshake record change only under it.
  volatile SHORT i_local_evtchn_port;
  UCHAR evtchn_allocated;
  UCHAR evtchn_bound;
  volatile UCHAR b_evtchn_has_ready;
  KSPIN_LOCK evtchn_lock;
  volatile UCHAR peer_poweroff;
  // Set once this side announced its final power-down, cleared when its D0
  // exit is done: its half of the record stays withdrawn, so that the peer
  // binds to nothing of it until its next start. Under evtchn_lock.
  UCHAR evtchn_withdrawn;
  // The GSD VM: the appvm port its channel was bound to, under evtchn_lock.
  ULONG evtchn_remote_port;

  // connections and datagrams
  KEVENT connect_event[PORT_COUNT];
  hashmap_t *udpFreeMemMap[PORT_COUNT];
  // Connection blocks the port's client took and has not given back.
  hashmap_t *rx_held_map[PORT_COUNT];
  KSPIN_LOCK udp_lock;

  ULONG next_port_id;

  WDFQUEUE port_queue[PORT_COUNT];
  KSPIN_LOCK port_queue_lock;

  // files and suspend
  // A kernel mutex: its holder stays at passive level, where the log writes.
  // Initialised at device add, never again.
  KMUTEX file_lock;
  KSPIN_LOCK dpc_lock;
  KEVENT unmapped_event;
  volatile LONG suspending;
  volatile LONG mmapNums;

  // This device's own suspend/resume registration and the lock that keeps
  // suspend and resume of the device apart: a synchronization event, so that
  // its holder stays at passive level and may wait for timers and clients.
  drv_suspendresume_t suspend_reg;
  UCHAR suspend_registered;
  KEVENT power_lock;

  // The local uuid text as the registers gave it (the shared slot is the peer's to overwrite).
  CHAR local_domid_uuid[DOM_UUID_MAX + 1];

  // This device's interface ordinal, taken once the add succeeded.
  ULONG device_ordinal;
  UCHAR ordinal_taken;
  volatile UCHAR d0_built;  // the run-time state of the first D0 entry exists
} vmbridge_info_t, *pvmbridge_info_t;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(vmbridge_info_t, GetDeviceContext)

// Holds file_lock for a scope. Passive level only.
struct FileLockHold {
  PKMUTEX m;
  explicit FileLockHold(vmbridge_info_t *xi) : m(&xi->file_lock) {
    KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr);
  }
  ~FileLockHold() { KeReleaseMutex(m, FALSE); }
  FileLockHold(const FileLockHold &) = delete;
  FileLockHold &operator=(const FileLockHold &) = delete;
};

// ---- driver-wide globals ----
extern vmbridge_info_t *g_xi;
extern ULONG g_vmbridge_dev_nums_in_gsd_vm;
extern LONG g_is_gsd;
extern ULONG g_event_log_level;
extern PDRIVER_OBJECT g_driver_object;

// ---- driver entry and device creation (driver_entry.cpp) ----
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
EVT_WDF_DRIVER_DEVICE_ADD Vmbridge_EvtDeviceAdd;
EVT_WDF_DRIVER_UNLOAD Vmbridge_EvtDriverUnload;
EVT_WDF_DEVICE_RELEASE_HARDWARE evtDeviceReleaseHardware;
EVT_WDF_DEVICE_QUERY_REMOVE evtDeviceQueryRemove;
EVT_WDF_DEVICE_USAGE_NOTIFICATION evtDeviceUsageNotification;
EVT_WDF_OBJECT_CONTEXT_CLEANUP Vmbridge_EvtDeviceContextCleanup;

// ---- control requests (control_dispatch.cpp) ----
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL evtDeviceIoCtl;
// The default queue stops: the requests the driver holds end their waits.
EVT_WDF_IO_QUEUE_IO_STOP evtIoStop;

// ---- register block (registers.cpp) ----
// 32-bit port I/O at io_base + offset; any level.
ULONG read_register(vmbridge_info_t *xi, ULONG offset);
void write_register(vmbridge_info_t *xi, ULONG offset, ULONG value);
// Re-reads DEST_VM_ID while no peer is known; returns the peer's vm id or -1.
LONG refresh_dest_vmid(vmbridge_info_t *xi);

// ---- BAR mapping (bar_mapping.cpp) ----
EVT_WDF_DEVICE_PREPARE_HARDWARE evtDevicePrepareHardware;
LONGLONG Vmbridge_AllocIORingMMIO(vmbridge_info_t *xi, ULONG size);
PMDL Vmbridge_AllocateMdl(PVOID address, ULONG length);
// Maps the next 4096 bytes of BAR 3 as the handshake page; FALSE when the BAR is too short.
BOOLEAN map_handshake_page(vmbridge_info_t *xi, const char *log_name);
// Publishes local_domid in this side's field of the identity page, when it is mapped.
void write_domid_to_identity_page(vmbridge_info_t *xi, const char *log_name);
void release_device_resources(WDFDEVICE device);
NTSTATUS reiommap(vmbridge_info_t *xi);
// Unmaps every BAR mapping that is present, the identity and handshake pages
// included, and writes the owed unmap registers.
void unmap_bars(vmbridge_info_t *xi);

// ---- power and suspend (power.cpp) ----
EVT_WDF_DEVICE_D0_ENTRY evtDeviceD0Entry;
EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED evtDeviceD0EntryPostInterruptsEnabled;
// The final D0 exit withdraws the suspend/resume registration, then tears
// the run-time state down under file_lock.
EVT_WDF_DEVICE_D0_EXIT evtDeviceD0Exit;
EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED evtDeviceD0ExitPreInterruptsDisabled;
// Passive level; take file_lock, then dpc_lock.
int Vmbridge_Suspend(drv_suspendresume_t *reg);
int Vmbridge_Resume(drv_suspendresume_t *reg);

// ---- event-channel handshake (evtchn_handshake.cpp) ----
EVT_WDF_TIMER EvtEvtchnTimerFunc;
BOOLEAN Vmbridge_HandleEvent(PVOID context);
KDEFERRED_ROUTINE Vmbridge_RxTxDpc;
// A ready side whose binding the record no longer names (the peer set its
// side up anew alone) sets the channel up again. Dispatch level at most;
// takes evtchn_lock.
void recheck_evtchn_binding(vmbridge_info_t *xi);

// ---- event-channel operations (evtchn_ops.cpp) ----
// Dispatch level at most; takes evtchn_lock.
void evtchn_close(vmbridge_info_t *xi);
// The same with evtchn_lock held by the caller.
void evtchn_close_locked(vmbridge_info_t *xi);
// This side leaves for good: withdraws its half of the record and keeps it
// withdrawn (evtchn_withdrawn); the port stays open for the power-off
// notice. Dispatch level at most; takes evtchn_lock.
void evtchn_withdraw(vmbridge_info_t *xi);
// Starts the handshake timer (first tick in 10 ms).
void restart_evtchn_timer(vmbridge_info_t *xi);
// Notifies the peer on the local port while the handshake is complete; any level up to dispatch.
void notify_peer(vmbridge_info_t *xi);

// ---- heartbeat (heartbeat.cpp) ----
EVT_WDF_TIMER HeartEvtTimerFunc;
// The four heartbeat counters back to 0; takes heartbeat_lock.
void clear_heartbeat(vmbridge_info_t *xi);

// ---- peer exit and power-off (peer_exit.cpp) ----
// Dispatch level at most. Takes exit_lock, then port_queue_lock.
void set_peer_exit_flag(vmbridge_info_t *xi, LONG port);
// Completes a parked receive with REMOTE_APP_EXIT in its record.
void ExitPendingIoRequest(vmbridge_info_t *xi, WDFREQUEST request);
// set_peer_exit_flag for every port 4..31 that has a connected peer.
void mark_peers_exited(vmbridge_info_t *xi);
// What the gone peer held comes back: the blocks live handles lent it, and
// every block and the port of a closed port that waited for the peer.
void power_off_GC(vmbridge_info_t *xi);
// The peer VM is gone: its connections are marked exited (their waiters
// fail), the blocks it held come back, and the rings, the credit and the
// channel start again. Dispatch level at most; takes the port locks and
// evtchn_lock, tx_ring_lock, rsp_lock, pool_lock one at a time.
void free_in_peervm_poweroff(vmbridge_info_t *xi);
// The peer started both rings afresh on its own (its restore, its clean-up
// after giving this side up) and is there again: its session's connections
// and blocks are dropped as for a peer that went, and this side's indexes go
// on from where the peer started the rings; the channel stays. In the
// request consumer, rx_lock held; takes tx_gc_lock, tx_ring_lock, rsp_lock
// and the port locks one at a time.
void follow_peer_restart(vmbridge_info_t *xi);
// Tells the peer that `port` (a port of the peer) is closed. Dispatch level at most.
void notify_peer_exit(vmbridge_info_t *xi, LONG port);
// The peer VM is gone (heartbeat): everything lent to its applications is
// taken back and a new handshake started. Dispatch level; takes dpc_lock.
void clean_up_after_peer_vm(vmbridge_info_t *xi);

// ---- file objects and process mappings (process_mapping.cpp) ----
EVT_WDF_DEVICE_FILE_CREATE evtDeviceFileCreate;
EVT_WDF_FILE_CLOSE evtFileClose;
EVT_WDF_FILE_CLEANUP evtFileCleanup;
// Passive level; the caller holds file_lock.
NTSTATUS createMemMap(WDFDEVICE device, WDFREQUEST request, PFILE_CONTEXT file_context);
void destroyMemMap(vmbridge_info_t *xi, PFILE_CONTEXT file_context);
NTSTATUS createMemMapForProcess(vmbridge_info_t *xi, PFILE_CONTEXT file_context);
void destroyMemMapForProcess(PFILE_CONTEXT file_context);

// ---- port numbers (port_ids.cpp) ----
SHORT find_first_zero_bit(const ULONG *bitmap, LONG size, LONG start);
// Takes bitmap_lock.
LONG get_id(vmbridge_info_t *xi, UCHAR *bitmap);
// Takes appid_lock, bitmap_lock inside it; the port's connection ends idle.
void release_port(vmbridge_info_t *xi, LONG id);
// Gives back id `id` unless a handle has bound it; takes appid_lock, bitmap_lock inside.
void release_unbound_port(vmbridge_info_t *xi, LONG id);
// Whether a handle's entry names port `id`; takes appid_lock.
bool port_held_by_handle(vmbridge_info_t *xi, LONG id);

// ---- each port's connection (port_connection.cpp) ----
// What the peer knows of the port: nothing (idle), that it may ask
// (accepting), that it asked (its connect request filed, no accept has
// answered it yet), that the port asked it (connecting), or a session.
#define CONN_IDLE 0
#define CONN_ACCEPTING 1
#define CONN_ASKED 2
#define CONN_CONNECTING 3
#define CONN_CONNECTED 4
// What reaches a port's connection; `peer` is the peer port the event names.
enum ConnEvent {
  kConnIdle,        // a binding, a released port
  kConnAccept,      // an accept waits
  kConnAcceptEnds,  // the accept ended without a connection
  kConnAsked,       // the peer's port `peer` asks to connect
  kConnAccepted,    // an accept answers the filed request; *with: its peer port
  kConnMissed,      // the filed request was answered as missed
  kConnConnect,     // a connect to `peer`
  kConnReply,       // the connect reply of `peer`
  kConnPeerExit,    // an exit request from the peer's port `peer`
  kConnClose,       // the handle's clean-up; *with: the peer port owed an exit
  kConnPeerGone,    // the peer VM went or started afresh
};
enum ConnResult {
  kConnFits,     // changed, or nothing to change
  kConnSame,     // so already: the accept's request is filed, the connect's
                 // or the reply's session is there
  kConnMisfits,  // not for this connection: refused, or answered as missed or with an exit
};
// The one change of port p's connection; takes appid_lock.
ConnResult change_connection(vmbridge_info_t *xi, LONG p, ConnEvent event, SHORT peer = INVALID_PORT,
                             SHORT *with = nullptr);
// The same with appid_lock held by the caller, or before the lock is set up.
ConnResult change_connection_locked(vmbridge_info_t *xi, LONG p, ConnEvent event, SHORT peer = INVALID_PORT,
                                    SHORT *with = nullptr);
// The peer port that port `id` (0..31) has a session with, or INVALID_PORT; takes appid_lock.
SHORT peer_port_of(vmbridge_info_t *xi, LONG id);
// Whether connection blocks from the peer's port `src` are port p's: its
// session's, or those of the port it connects to, which may come before the
// connect reply is read. Takes appid_lock.
bool connection_names(vmbridge_info_t *xi, LONG p, SHORT src);
// Every connection ends as for a peer VM that went (kConnPeerGone), under appid_lock.
void forget_peer_ports(vmbridge_info_t *xi);

// ---- what every family's handlers share (request_common.cpp) ----
// The device context of a queue's device, and the file context of a request's handle.
vmbridge_info_t *context_of(WDFQUEUE queue);
PFILE_CONTEXT file_of(WDFREQUEST request);
// The bound port of the request's handle, or -1 (logged unless quiet).
LONG bound_port(vmbridge_info_t *xi, WDFREQUEST request, bool quiet);
// Builds the application key of a handle: "%p" of the file object and the vm id text it was opened with.
void app_key(vmbridge_info_t *xi, WDFFILEOBJECT file, CHAR (&key)[32]);
// Retrieves the output record of `size` bytes; logs a failure with the record's text when given.
PVOID output_record(WDFREQUEST request, size_t size, const char *name, const char *size_text, size_t in_len,
                    size_t out_len);
// Whether the request's handle was opened in the device's present start.
bool handle_of_this_start(vmbridge_info_t *xi, WDFREQUEST request);
// Sets and clears bits of *word at once; the bits it had before.
LONG change_bits(volatile LONG *word, LONG set, LONG clear);
// The port's exit flags as the status they give: LOCAL_APP_EXIT, then
// REMOTE_APP_EXIT, or XFER_OK. Any level; no lock.
int port_exit_status(vmbridge_info_t *xi, LONG port);
// Logs a refusal for one of those statuses with its text, at info level.
void log_port_exit(const char *name, int status);
// The next parked receive of the port; STATUS_NO_MORE_ENTRIES when none. Takes port_queue_lock.
NTSTATUS check_Pending_queue(vmbridge_info_t *xi, LONG port, WDFREQUEST *request);

// ---- ports and connections (ioctl_ports.cpp) ----
void ioCtlGetFreePort(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlCreatePort(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlBindPort(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlConnect(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlAccept(WDFQUEUE, WDFREQUEST, size_t, size_t);

// ---- block requests and pool statistics (ioctl_blocks.cpp) ----
void ioCtlGetMappedAddr(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlGetFreeBuf(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlNotifyPeerPutFreeBuf(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlGetMaxSize(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlGetMemUtilInfo(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlGetLocalDomName(WDFQUEUE, WDFREQUEST, size_t, size_t);

// ---- transmit path (tx_path.cpp) ----
void ioCtlTx(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlSendTo(WDFQUEUE, WDFREQUEST, size_t, size_t);
// Drains tx_queue while credit lasts; the caller holds tx_queue_lock.
void vGPU_SendQueuedPackets(vmbridge_info_t *xi);
// Drops what waits in tx_queue from `port`, whose blocks go back to the
// pool, or everything (-1) for a peer VM that went: the elements name blocks
// and peer ports that are no longer theirs. The dropped blocks never reached
// the ring: they are the port's again, unsent. Takes tx_queue_lock, then
// malloc_mem_map_lock.
void drop_queued_transmits(vmbridge_info_t *xi, LONG port);
BOOLEAN Vmbridge_TxInit(vmbridge_info_t *xi);
// In the DPC, dispatch level; takes tx_gc_lock.
void vGPU_TxBufferGC(vmbridge_info_t *xi);
// Takes malloc_mem_map_lock (pool_lock inside), then release_port's locks.
int do_free_mem_of_handle(vmbridge_info_t *xi, LONG port);
// Records one exit of the port (EXIT_SEEN_LOCAL or EXIT_SEEN_PEER) and,
// once both were seen, frees it with free_closed_port. Takes exit_seen_lock.
int try_free_mem_of_handle(vmbridge_info_t *xi, LONG port, UCHAR which);
#define EXIT_SEEN_LOCAL 1
#define EXIT_SEEN_PEER 2
// The port's application has gone (and its connection's peer, if it had
// one): its blocks go back, except those lent to the peer, which keep the
// port (draining) until their free replies come or the peer VM goes. Takes
// tx_queue_lock, then malloc_mem_map_lock (pool_lock inside), then
// release_port's locks.
void free_closed_port(vmbridge_info_t *xi, LONG port);
// The blocks a live handle's port sent to a peer VM that is gone; the port
// and the blocks not sent stay the handle's. Takes malloc_mem_map_lock.
void free_lent_blocks(vmbridge_info_t *xi, LONG port);
// Whether the port is a closed one that waits for free replies; takes malloc_mem_map_lock.
bool port_draining(vmbridge_info_t *xi, LONG port);
int malloc_elem_gc_cb(void *element, void *context);

// ---- receive path (rx_path.cpp) ----
void ioCtlRx(WDFQUEUE, WDFREQUEST, size_t, size_t);
void ioCtlRecvFrom(WDFQUEUE, WDFREQUEST, size_t, size_t);
void RxPendingIoRequestRoutine(vmbridge_info_t *xi, LONG port, WDFREQUEST request);
BOOLEAN Vmbridge_RxInit(vmbridge_info_t *xi);
// In the DPC, dispatch level; takes rx_lock.
BOOLEAN vGPU_RxBufferCheck(vmbridge_info_t *xi);
