// The kernel and framework layer of a simulated VM, in user mode: what the
// driver's process (one per VM) runs on, and what a test or the VM's host
// program drives (PnP and power sequence, save and restore).
#pragma once
#include <ntddk.h>
#include <wdf.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/sim_core.h"

namespace sim::kernel {

// A bug check ends the VM process with this exit code after recording
// "bugcheck" {code, p1..p4}: the fault a test sees.
constexpr int kBugCheckExit = 86;

// ---- IRQL ----
// Runs fn at dispatch level on this thread (timers, DPCs, event-channel upcalls).
void run_at_dispatch(const std::function<void()> &fn);

// ---- waits on the machine clock ----
// Real-time deadline for a kernel timeout (100 ns units, negative relative).
std::chrono::steady_clock::time_point deadline_for(LONGLONG timeout_100ns);

// ---- the process a kernel thread serves ----
// Kernel code that runs for a client (file create, cleanup, control
// requests) does so in that client's context, as in Windows; user-mode
// mappings are made in that client's process.
struct ClientContext {
  virtual ~ClientContext() = default;
  virtual DWORD pid() const = 0;
  // Maps `len` bytes of `file` at `offset` into the client; 0 on failure.
  virtual uint64_t map_into_client(const std::string &file, uint64_t offset, uint64_t len) = 0;
  virtual void unmap_from_client(uint64_t addr, uint64_t len) = 0;
  // The client's process is going: its threads' alertable user-mode waits
  // end, as a terminating thread's do. Closing a handle ends no wait.
  virtual bool alerted() const = 0;
};
ClientContext *current_client();
// The client processes the kernel serves, found by PsLookupProcessByProcessId.
void register_client(ClientContext *c);
void unregister_client(ClientContext *c);
class ClientScope {
 public:
  explicit ClientScope(ClientContext *c);
  ~ClientScope();

 private:
  ClientContext *prev_;
};

// ---- memory and ports of devices ----
// A range of device memory that MmMapIoSpace maps: physical start and length,
// backed by `file` at `file_offset`.
struct MemoryRange {
  uint64_t phys = 0;
  uint64_t len = 0;
  std::string file;
  uint64_t file_offset = 0;
  uint64_t view_shift = 0;  // spreads this VM's views apart from the peer's
};
void add_memory_range(const MemoryRange &r);
void clear_memory_ranges();
// The backing of a kernel address that MmMapIoSpace returned.
bool backing_of(const void *va, uint64_t len, std::string *file, uint64_t *offset);

struct PortRange {
  uint32_t base = 0;
  uint32_t len = 0;
  std::function<uint32_t(uint32_t offset, int width)> read;
  std::function<void(uint32_t offset, uint32_t value, int width)> write;
};
void add_port_range(const PortRange &r);
void clear_port_ranges();

// ---- pool ----
struct PoolBlock {
  void *p;
  size_t size;
  ULONG tag;
};
std::vector<PoolBlock> pool_outstanding();
// Records "pool_leak" {tag, size, when} for every block still allocated;
// returns their number.
size_t check_pool_leaks(const std::string &when);
// The same, as "pool_leak" records of the tags "MmMapIoSpace" and "user
// mapping", for device memory and user mappings still mapped.
size_t check_mapping_leaks(const std::string &when);

// ---- DPCs ----
void stop_dpc_thread();

// ---- hold points for tests ----
// Called as a request is forwarded to a queue, before it joins the queue, on
// the forwarding thread, at its level and with its locks held: a test acts
// exactly inside a driver's step that parks a request. Empty: none.
void set_forward_hook(std::function<void(WDFREQUEST request, WDFQUEUE queue)> hook);
// Whether a thread is waiting now to take spin lock `l`, held by another.
bool spin_lock_awaited(PKSPIN_LOCK l);
// Called on a thread that has just taken a spin lock, a fast mutex or a
// kernel mutex (not a recursive take), with the lock held and at its
// holder's level: a test holds a driver's thread inside a lock while it
// acts. Empty: none.
void set_lock_hook(std::function<void(const void *lock)> hook);
// The same, called on a thread that is about to take such a lock, before it
// tries: a test holds a driver's thread just short of a lock, with the locks
// it already holds.
void set_lock_approach_hook(std::function<void(const void *lock)> hook);
// Called on a thread as it issues KeMemoryBarrier, before the fence, at its
// level and with its locks held: a test acts between two of a driver's
// accesses of shared memory that a barrier separates, as the peer VM may
// write in between. Empty: none.
void set_barrier_hook(std::function<void()> hook);
// Whether a thread is waiting now to take fast mutex `m`, held by another.
bool fast_mutex_awaited(PFAST_MUTEX m);
// Whether a thread is waiting now to take kernel mutex `m`, held by another.
bool kernel_mutex_awaited(PRKMUTEX m);
// Requests of the device's power-managed queues that its driver holds:
// presented to it and not yet completed, forwarded or acknowledged.
size_t driver_owned_requests(int slot);
// The file objects of the device's open handles, in the order they were
// opened: a test finds the driver's context of a handle it just opened.
std::vector<WDFFILEOBJECT> open_files(int slot);

// ---- the VM's devices, driven by the VM's host program ----
using DriverEntryFn = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);
struct Resource {
  UCHAR type = CmResourceTypeMemory;
  uint64_t start = 0;
  uint32_t len = 0;
};

// Loads the driver: DriverEntry with the service's registry path.
NTSTATUS load_driver(DriverEntryFn entry, const std::string &service_name);
// Runs the unload routine after every device is removed.
void unload_driver();
// EvtDriverDeviceAdd for a new device; its slot number in *slot.
NTSTATUS add_device(int *slot);
// Prepare hardware with these resources, D0 entry from D3Final, interrupts
// enabled; the device's interfaces become present.
NTSTATUS start_device(int slot, const std::vector<Resource> &resources);
// D0 exit to D3Final (pre-interrupts-disabled first), release hardware.
NTSTATUS stop_device(int slot);
// Query remove, stop when started, delete the device (context cleanup),
// remove its interfaces; records pool leaks of the driver.
NTSTATUS remove_device(int slot, bool query_first = true);
// A sleep transition: D0 exit to `target`, then D0 entry from it.
NTSTATUS sleep_device(int slot, WDF_POWER_DEVICE_STATE target);
NTSTATUS usage_notification(int slot, WDF_SPECIAL_FILE_TYPE type, bool in_path);
WDFDEVICE device_handle(int slot);
std::vector<int> device_slots();
// Serves the device interfaces of the VM's devices to client processes over
// sockets in the machine folder (kind "kdevice").
std::string interface_socket(int slot, size_t index);

}  // namespace sim::kernel
