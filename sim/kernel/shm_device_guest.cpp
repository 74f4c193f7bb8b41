// The shared-memory device, guest side: the register block as port I/O and
// the BARs as device memory of the VM's kernel layer.
#include "sim/kernel/shm_device_guest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "sim/kernel/evtchn.h"
#include "sim/kernel/kernel.h"
#include "sim/xen/shm_device.h"

namespace sim::xen {
namespace {

// Maps the machine's register file shared and read-write, so both this process and the other side
// see every register through atomic word accesses. install_shm_device reads the machine's JSON
// config and returns an empty list when there is none. Otherwise it replaces the kernel layer's
// port and memory ranges with the register block, which is served by read_register and
// write_register, and with BAR0 from the machine's own file. BARs 3 to 5 come from the pair's
// shared bars.bin, each at its own offset and with a shift that depends on the role. It then lists
// the resources in the config's layout order and starts the event channels.
const uint32_t kPortBase = 0xC000;
const uint64_t kBar0Phys = 0xE0000000, kBar3Phys = 0xE1000000, kBar4Phys = 0xE2000000, kBar5Phys = 0xE4000000;
const uint64_t kExtraPhys = 0xDF000000;
const uint32_t kUuidCursorOffset = 128;

uint32_t *g_regs = nullptr;  // the machine's register file, mapped
std::string g_regs_machine;  // whose file g_regs maps

// Offsets are in bytes; the file is indexed in 32-bit words.
uint32_t load(uint32_t off) { return __atomic_load_n(&g_regs[off / 4], __ATOMIC_SEQ_CST); }

uint32_t read_register(uint32_t off, int width) {
  // Only aligned 4-byte reads are served; any other read returns all ones.
  if (width != 4 || off % 4) return 0xFFFFFFFF;
  if (off == kRegDomUuidLen) {
    // Reading the length starts the text over.
    __atomic_store_n(&g_regs[kUuidCursorOffset / 4], 0, __ATOMIC_SEQ_CST);
    return load(off);
  }
  if (off == kRegDomUuidData) {
    // The cursor is kept in the register file itself. Each read returns one text byte and advances
    // it, so after a length read the reads give text[0], text[1] and so on, and then 0 past the
    // maximum.
    uint32_t at = __atomic_fetch_add(&g_regs[kUuidCursorOffset / 4], 1, __ATOMIC_SEQ_CST);
    const auto *text = reinterpret_cast<const uint8_t *>(g_regs) + kShmUuidTextOffset;
    return at < kShmUuidTextMax ? text[at] : 0;
  }
  return load(off);
}

void write_register(uint32_t off, uint32_t value, int width) {
  // Only the first 64 bytes can be written, so the UUID cursor and text can't be changed through
  // ports; other writes are dropped without a record.
  if (width != 4 || off % 4 || off >= 64) return;
  __atomic_store_n(&g_regs[off / 4], value, __ATOMIC_SEQ_CST);
  append_record("pci_reg_write", {{"reg", off}, {"value", value}});
}

}  // namespace

std::vector<GuestResource> install_shm_device() {
  std::string dir = machine_dir();
  json cfg = read_json(dir + "/vmbridge_pci.json", json());
  if (cfg.is_null()) return {};
  // A process that moves on to another machine (one test after another)
  // maps that machine's registers in place of the last one's.
  if (!g_regs || g_regs_machine != dir) {
    int fd = open(shm_regs_file(dir).c_str(), O_RDWR | O_CLOEXEC);
    void *p = fd >= 0 ? mmap(nullptr, kShmRegsFileLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0) close(fd);
    // On failure the previous mapping, if any, stays in place.
    if (p == MAP_FAILED) return {};
    // The old mapping goes only after the new one succeeded.
    if (g_regs) munmap(g_regs, kShmRegsFileLen);
    g_regs = static_cast<uint32_t *>(p);
    g_regs_machine = dir;
  }
  // Absent keys fall back to 64 for the port block and to ShmPairConfig's defaults for the BARs.
  uint32_t port_len = cfg.value("port_len", 64u);
  ShmPairConfig pc;
  pc.bar3_len = cfg.value("bar3_len", pc.bar3_len);
  pc.bar4_len = cfg.value("bar4_len", pc.bar4_len);
  pc.bar5_len = cfg.value("bar5_len", pc.bar5_len);
  std::string pair_dir = cfg.value("pair_dir", "");
  std::string bars = pair_dir + "/bars.bin";
  // The two VMs place their views of the shared BARs differently.
  uint64_t shift = cfg.value("role", 2u) == kRoleGsd ? 0x200000 : 0x500000;

  // Both lists are cleared so a previous machine's ranges cannot answer accesses for this one.
  kernel::clear_port_ranges();
  kernel::clear_memory_ranges();
  kernel::PortRange pr;
  pr.base = kPortBase;
  pr.len = port_len;
  pr.read = read_register;
  pr.write = write_register;
  kernel::add_port_range(pr);
  kernel::add_memory_range({kBar0Phys, kShmBar0Len, shm_bar0_file(dir), 0, 0});
  kernel::add_memory_range({kBar3Phys, pc.bar3_len, bars, shm_bar_offset(pc, 3), shift});
  kernel::add_memory_range({kBar4Phys, pc.bar4_len, bars, shm_bar_offset(pc, 4), shift});
  kernel::add_memory_range({kBar5Phys, pc.bar5_len, bars, shm_bar_offset(pc, 5), shift});

  std::vector<std::string> layout;
  for (auto &l : cfg.value("layout", json::array())) layout.push_back(l.get<std::string>());
  // A missing or empty layout gives the default order, and unknown names are skipped; "extra" adds
  // a 4096-byte resource to the list only.
  if (layout.empty()) layout = {"port", "bar0", "bar3", "bar4", "bar5"};
  std::vector<GuestResource> out;
  for (auto &l : layout) {
    if (l == "port") out.push_back({true, kPortBase, port_len});
    else if (l == "bar0") out.push_back({false, kBar0Phys, kShmBar0Len});
    else if (l == "bar3") out.push_back({false, kBar3Phys, pc.bar3_len});
    else if (l == "bar4") out.push_back({false, kBar4Phys, pc.bar4_len});
    else if (l == "bar5") out.push_back({false, kBar5Phys, pc.bar5_len});
    else if (l == "extra") out.push_back({false, kExtraPhys, 4096});
  }
  // The domain id defaults to 0 and is narrowed to 16 bits.
  start_event_channels(pair_dir, uint16_t(cfg.value("local_domid", 0u)));
  return out;
}

}  // namespace sim::xen
