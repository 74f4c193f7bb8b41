// The inter-VM shared-memory PCI device: a register block per VM and three
// memory BARs (3, 4, 5) that the two VMs of a pair share, backed by one file
// per pair; BAR 0 is a small control/status region of each VM's own.
//
// The host side (a test) creates a pair, attaches two machines to it with
// their roles and ids, changes registers while the VMs run (DEST_VM_ID to
// detach and re-attach the peer) and reads or writes the shared memory as a
// peer would. The register layout and the device's files below are what the
// guest side (sim/kernel/shm_device_guest.h) maps.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/sim_core.h"

namespace sim::xen {

// Register offsets of the device's I/O block.
enum ShmRegister : uint32_t {
  kRegIntrMask = 0,
  kRegOwnVmId = 8,
  kRegBar3MapAddr = 16,
  kRegBar4MapAddr = 20,
  kRegBar5MapAddr = 24,
  kRegBar3UnmapAddr = 28,
  kRegBar4UnmapAddr = 32,
  kRegBar5UnmapAddr = 36,
  kRegRole = 40,
  kRegLocalDomId = 44,
  kRegRemoteDomId = 48,
  kRegDestVmId = 52,
  kRegDomUuidLen = 56,
  kRegDomUuidData = 60,
};
constexpr uint32_t kRoleGsd = 1;
constexpr uint32_t kRoleAppVm = 2;

struct ShmPairConfig {
  uint32_t bar3_len = 0x100000;
  uint32_t bar4_len = 0x800000;
  uint32_t bar5_len = 0x800000;
};

// One VM's side of the device.
struct ShmVmConfig {
  uint32_t role = kRoleAppVm;
  uint32_t local_domid = 0;
  uint32_t remote_domid = 0;
  uint32_t own_vm_id = 0;
  uint32_t dest_vm_id = 0xFFFFFFFF;
  std::string uuid;
  uint32_t uuid_len_override = 0xFFFFFFFF;  // DOM_UUID_LEN when it should not be the text's length
  // The resource list in order: "port", "bar0", "bar3", "bar4", "bar5", "extra"
  // (a memory resource beyond the device's four); empty for the usual order.
  std::vector<std::string> layout;
  uint32_t port_len = 64;
};

// The files of a machine's device, written by the host side and mapped by the
// guest side: the register block (registers, then the uuid text) and BAR 0.
constexpr uint32_t kShmRegsFileLen = 4096;
constexpr uint32_t kShmUuidTextOffset = 256;
constexpr uint32_t kShmUuidTextMax = 1024;
constexpr uint32_t kShmBar0Len = 4096;
inline std::string shm_regs_file(const std::string &machine_dir) { return machine_dir + "/vmbridge_regs.bin"; }
inline std::string shm_bar0_file(const std::string &machine_dir) { return machine_dir + "/vmbridge_bar0.bin"; }

// ---- host side ----

class ShmPair {
 public:
  // Creates the pair's folder `dir` (shared memory and event channels).
  ShmPair(const std::string &dir, const ShmPairConfig &config = ShmPairConfig());
  ~ShmPair();
  ShmPair(const ShmPair &) = delete;
  ShmPair &operator=(const ShmPair &) = delete;
  const std::string &dir() const { return dir_; }

  // Gives machine `machine_dir` this pair's device with `vm`'s registers.
  void attach(const std::string &machine_dir, const ShmVmConfig &vm);
  // Two VMs cross-linked: domain ids and vm ids each pointing at the other.
  void attach_pair(const std::string &gsd_dir, uint32_t gsd_domid, const std::string &app_dir, uint32_t app_domid);

  // Stops and restarts the VM process `pid` of this pair as Xen pauses a
  // domain: never in the middle of a hypercall, so that a paused VM cannot
  // hold the event-channel table its peer needs. Pausing returns once every
  // thread of the process has stopped.
  void pause(int pid);
  void unpause(int pid);

  // The shared memory as the host (or a hostile peer) sees it.
  uint8_t *bar(int n);

 private:
  std::string dir_;
  ShmPairConfig config_;
  uint8_t *mem_ = nullptr;
  size_t mem_len_ = 0;
};

// A register of machine `machine_dir`'s device, read or written live.
uint32_t shm_register(const std::string &machine_dir, uint32_t offset);
void set_shm_register(const std::string &machine_dir, uint32_t offset, uint32_t value);

inline uint64_t shm_page_up(uint64_t n) { return (n + 4095) & ~uint64_t(4095); }
// Offsets of BARs 3, 4 and 5 in the pair's shared file, each page-aligned.
inline uint64_t shm_bar_offset(const ShmPairConfig &c, int bar) {
  if (bar == 3) return 0;
  if (bar == 4) return shm_page_up(c.bar3_len);
  return shm_page_up(c.bar3_len) + shm_page_up(c.bar4_len);
}

}  // namespace sim::xen
