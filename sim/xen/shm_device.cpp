// The shared-memory device, host side: pair folders and register blocks.
#include "sim/xen/shm_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "sim/kernel/evtchn.h"

namespace sim::xen {
namespace {

// Builds the host side of the pair device on plain files. The constructor sizes and maps the
// pair's bars.bin, with BARs 3, 4 and 5 back to back, and attach writes each machine's
// vmbridge_pci.json, zeroed register and BAR 0 files, the register values and the uuid text.
// Registers are read and written by offset with pread and pwrite on the machine's register file,
// so a guest that maps it sees the changes live. pause sends SIGSTOP while holding the pair's
// event-channel table lock and waits until /proc shows every thread stopped.
void write_file_bytes(const std::string &path, uint64_t offset, const void *p, size_t n) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  ssize_t w = pwrite(fd, p, n, off_t(offset));
  close(fd);
  if (w != ssize_t(n)) throw std::runtime_error("cannot write " + path);
}

// O_TRUNC, then ftruncate, leaves a file of exactly len zero bytes whatever it held before.
void make_file(const std::string &path, uint64_t len) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, off_t(len)) != 0) throw std::runtime_error("cannot create " + path);
  close(fd);
}

// A VM's uuid, made from its domain id.
std::string uuid_of(uint32_t domid) {
  std::string n = std::to_string(domid);
  // Pads the decimal id to 12 digits as the uuid's last group: domain 7 gives ...-000000000007.
  return "6b1c0d5e-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
}

// True once every thread of `pid` is stopped (or the process is gone).
bool all_threads_stopped(int pid) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(task.c_str());
  // A missing task folder means the process is gone, which counts as stopped.
  if (!d) return true;
  bool stopped = true;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(task + "/" + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The state follows the command name, which is in parentheses.
    size_t close = line.rfind(')');
    // rfind, not find, because the command name may itself contain ')'; the state is two
    // characters past it, after the space.
    char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    // T and t are stopped or traced, Z and X dead; any other state means a thread may still run.
    if (state != 'T' && state != 't' && state != 'Z' && state != 'X') stopped = false;
  }
  closedir(d);
  return stopped;
}

}  // namespace

ShmPair::ShmPair(const std::string &dir, const ShmPairConfig &config) : dir_(dir), config_(config) {
  mkdir(dir.c_str(), 0755);
  // The file ends after BAR 5: with the default config, 0x100000 + 0x800000 + 0x800000 = 0x1100000
  // bytes.
  mem_len_ = size_t(shm_bar_offset(config, 5) + shm_page_up(config.bar5_len));
  std::string file = dir + "/bars.bin";
  make_file(file, mem_len_);
  int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  void *p = mmap(nullptr, mem_len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + file);
  mem_ = static_cast<uint8_t *>(p);
}

ShmPair::~ShmPair() {
  if (mem_) munmap(mem_, mem_len_);
}

void ShmPair::pause(int pid) {
  FileLock table(evtchn_table_lock(dir_));
  if (::kill(pid, SIGSTOP) != 0) return;
  // The stop reaches each thread on its way back from the kernel; the table
  // stays locked until then so that none of them is stopped holding it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls each millisecond for up to 60 seconds; on timeout it returns anyway and the table lock
  // is released.
  while (!all_threads_stopped(pid) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ShmPair::unpause(int pid) { ::kill(pid, SIGCONT); }

uint8_t *ShmPair::bar(int n) { return mem_ + shm_bar_offset(config_, n); }

void ShmPair::attach(const std::string &machine, const ShmVmConfig &vm) {
  json layout = json::array();
  for (auto &l : vm.layout) layout.push_back(l);
  write_json(machine + "/vmbridge_pci.json",
             {{"pair_dir", dir_},
              {"bar3_len", config_.bar3_len},
              {"bar4_len", config_.bar4_len},
              {"bar5_len", config_.bar5_len},
              {"role", vm.role},
              {"local_domid", vm.local_domid},
              {"layout", layout},
              {"port_len", vm.port_len}});
  make_file(shm_regs_file(machine), kShmRegsFileLen);
  make_file(shm_bar0_file(machine), kShmBar0Len);
  // 0xFFFFFFFF means no override: DOM_UUID_LEN is then the uuid text's full length, even beyond
  // the 1024 bytes written below.
  uint32_t len = vm.uuid_len_override != 0xFFFFFFFF ? vm.uuid_len_override : uint32_t(vm.uuid.size());
  std::pair<uint32_t, uint32_t> regs[] = {
      {kRegIntrMask, 0},
      {kRegOwnVmId, vm.own_vm_id},
      {kRegRole, vm.role},
      {kRegLocalDomId, vm.local_domid},
      {kRegRemoteDomId, vm.remote_domid},
      {kRegDestVmId, vm.dest_vm_id},
      {kRegDomUuidLen, len},
  };
  for (auto &r : regs) set_shm_register(machine, r.first, r.second);
  write_file_bytes(shm_regs_file(machine), kShmUuidTextOffset, vm.uuid.data(),
                   std::min<size_t>(vm.uuid.size(), kShmUuidTextMax));
}

void ShmPair::attach_pair(const std::string &gsd_dir, uint32_t gsd_domid, const std::string &app_dir,
                          uint32_t app_domid) {
  ShmVmConfig g;
  g.role = kRoleGsd;
  g.local_domid = gsd_domid;
  g.remote_domid = app_domid;
  // Vm ids are the domain id plus 100: domains 1 and 2 give 101 and 102, and each side's dest id
  // is the other's own id.
  g.own_vm_id = 100 + gsd_domid;
  g.dest_vm_id = 100 + app_domid;
  g.uuid = uuid_of(gsd_domid);
  ShmVmConfig a = g;
  a.role = kRoleAppVm;
  a.local_domid = app_domid;
  a.remote_domid = gsd_domid;
  a.own_vm_id = g.dest_vm_id;
  a.dest_vm_id = g.own_vm_id;
  a.uuid = uuid_of(app_domid);
  attach(gsd_dir, g);
  attach(app_dir, a);
}

uint32_t shm_register(const std::string &machine, uint32_t offset) {
  uint32_t v = 0;
  int fd = open(shm_regs_file(machine).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A missing file or a short read, such as an offset past the file's end, gives 0.
    if (pread(fd, &v, sizeof(v), off_t(offset)) != ssize_t(sizeof(v))) v = 0;
    close(fd);
  }
  return v;
}

void set_shm_register(const std::string &machine, uint32_t offset, uint32_t value) {
  write_file_bytes(shm_regs_file(machine), offset, &value, sizeof(value));
}

}  // namespace sim::xen
