// The framework's objects, shared by the sim's framework files.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "sim/kernel/kernel.h"

namespace sim::kernel {

struct WdfObject {
  virtual ~WdfObject();
  std::string context_name;
  size_t context_size = 0;
  std::unique_ptr<std::max_align_t[]> context;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  void set_context(const WDF_OBJECT_ATTRIBUTES *attrs);
  // Runs the cleanup callback once.
  void run_cleanup(WDFOBJECT self);
  bool cleaned_up = false;
};

struct Device;
struct Connection;

struct Driver : WdfObject {
  WDF_DRIVER_CONFIG config{};
  PDRIVER_OBJECT wdm = nullptr;
  std::string service_key;  // HKLM\SYSTEM\CurrentControlSet\Services\<name>
};

struct DeviceInitData {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_FILEOBJECT_CONFIG file{};
  WDF_OBJECT_ATTRIBUTES file_attrs{};
  bool has_file_attrs = false;
  ULONG device_type = 0;
  bool exclusive = false;
  WDF_DEVICE_IO_TYPE io_type = WdfDeviceIoBuffered;
  bool power_not_pageable = false;
  std::string sddl;
};

struct Request;
struct Queue : WdfObject {
  Device *device = nullptr;
  WDF_IO_QUEUE_CONFIG config{};
  bool power_managed = true;  // the framework's default for a function driver
  std::mutex mu;
  std::deque<WDFREQUEST> waiting;  // manual queues
};

struct Timer : WdfObject {
  WDF_TIMER_CONFIG config{};
  WDFOBJECT parent = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  bool running = false;  // a callback is in progress
  bool quit = false;
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point due;
  std::thread thread;
  std::thread::id callback_thread;
  void start_thread(WDFTIMER self);
  void shutdown();
};

struct Interface {
  std::string guid;
  std::string reference;
  std::string path;
  std::string endpoint;
  int listen_fd = -1;
  std::thread listener;
};

struct Device : WdfObject {
  int slot = -1;
  Driver *driver = nullptr;
  DeviceInitData init;
  WDF_DEVICE_POWER_CAPABILITIES power_caps{};
  bool special_files[WdfSpecialFileMax] = {};
  std::vector<std::unique_ptr<Interface>> interfaces;
  std::vector<Queue *> queues;
  Queue *default_queue = nullptr;
  std::vector<Timer *> timers;
  bool prepared = false;
  bool in_d0 = false;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;
  // The open client handles. A handle's reader thread ends when its client
  // closes the handle or goes; it then takes its connection off the list and
  // hands its own thread to the reaper, which joins it at once. Under conn_mu.
  std::mutex conn_mu;
  std::condition_variable conn_cv;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::thread> ended_readers;
  std::thread reaper;
  bool reaper_quit = false;
  // Power-managed default queue: requests held while the device is out of
  // D0, and those presented to the driver and not yet completed, forwarded
  // or acknowledged, which a D0 exit waits for. Under power_mu.
  std::mutex power_mu;
  std::condition_variable power_cv;
  bool queues_running = false;
  std::vector<Request *> held;
  std::set<Request *> owned;
  std::vector<std::thread> presenters;
};

struct ResourceList : WdfObject {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> list;
};

struct RegistryKey : WdfObject {
  std::string path;  // HKLM\...
};

struct FileObject : WdfObject {
  Device *device = nullptr;
  std::weak_ptr<Connection> conn;
  // Control requests of the handle not yet finished, and whether the handle
  // has closed (its cleanup ran). As each request holds a reference to the
  // file object on Windows, the close and the object's end wait for the last
  // of them. Under the lock of the live requests.
  int requests = 0;
  bool handle_closed = false;
};

struct Request : WdfObject {
  enum Kind { Create, DeviceControl } kind = DeviceControl;
  uint32_t id = 0;
  ULONG code = 0;
  std::vector<uint8_t> in, out;
  FileObject *file = nullptr;
  std::shared_ptr<Connection> conn;
  std::mutex mu;
  bool completed = false;
  bool pending_sent = false;
  Queue *queue = nullptr;  // the manual queue that holds it
  bool dispatching = false;  // inside the queue's dispatch routine
  bool pending_reported = false;  // the client was told the request is pending
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
};

template <class T>
T *as(void *h) {
  return dynamic_cast<T *>(static_cast<WdfObject *>(h));
}
template <class H>
H handle_of(WdfObject *o) {
  return reinterpret_cast<H>(o);
}

// Request completion is reported to its client (wdf_io.cpp).
void report_completion(Request *r);
// Completes as cancelled the requests that `q` holds: all of them, or those
// of `file` when it is given.
void cancel_queued(Queue *q, FileObject *file);
// Serving interfaces to clients (wdf_io.cpp).
void publish_interfaces(Device *d);
void withdraw_interfaces(Device *d, bool remove);
// Runs file cleanup and close for every client still connected (removal).
void close_connections(Device *d);
// The file objects of d's open handles, oldest first.
std::vector<WDFFILEOBJECT> open_files_of(Device *d);
// The power-managed queues start (D0 entry: held requests are presented) or
// stop (D0 exit: EvtIoStop for each request the driver holds, then a wait
// until none is held).
void start_power_managed_queues(Device *d);
void stop_power_managed_queues(Device *d);

Driver *the_driver();
// Devices created since the last call (by a device-add callback).
std::vector<Device *> take_created_devices();

}  // namespace sim::kernel

struct WDFDEVICE_INIT {
  sim::kernel::DeviceInitData data;
};
