// Files of the machine and device handles: CreateFile, ntdll's NtCreateFile
// relative to a folder's handle, ReadFile, WriteFile, DeviceIoControl,
// directories and find handles.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include "sim/win32/file_acl.h"
#include "sim/win32/sim_win32.h"
#include "sync.h"

namespace sim {

BOOL IoObject::read(void *, DWORD, DWORD *, OVERLAPPED *) {
  set_error(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::write(const void *, DWORD, DWORD *, OVERLAPPED *) {
  set_error(ERROR_INVALID_FUNCTION);
  return FALSE;
}
BOOL IoObject::ioctl(DWORD, void *, DWORD, void *, DWORD, DWORD *, OVERLAPPED *) {
  set_error(ERROR_INVALID_FUNCTION);
  return FALSE;
}

namespace {

DWORD errno_to_win(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EPIPE:
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    default: return ERROR_GEN_FAILURE;
  }
}

// Fails with the error of an injected fault at `point`.
bool faulted(const std::string &point) {
  if (auto e = fault(point.c_str())) {
    set_error(*e);
    return true;
  }
  return false;
}

// Completes an overlapped request that finished at once.
void complete(OVERLAPPED *ov, DWORD bytes) {
  if (!ov) return;
  ov->Internal = 0;
  ov->InternalHigh = bytes;
  if (ov->hEvent) SetEvent(ov->hEvent);
}

struct FileObject : IoObject {
  int fd = -1;
  DWORD access = 0;  // granted at the open, and kept whatever the file's security becomes
  std::shared_ptr<ShareEntry> sharing;
  std::string winpath, host;     // as opened
  bool link = false;             // a junction opened as itself (O_PATH)
  bool delete_on_close = false;  // FILE_FLAG_DELETE_ON_CLOSE
  // False for an NtCreateFile open without a synchronous option: Windows
  // reads and writes such a handle only with an OVERLAPPED.
  bool synchronous = true;
  ~FileObject() override {
    if (fd >= 0) close(fd);
  }
  // With FILE_FLAG_DELETE_ON_CLOSE the entry opened goes when its handle
  // closes: a junction as itself, a folder only when it is empty. An entry
  // that no longer has the name it was opened by (moved, or a folder above it
  // swapped) is not looked for. Fault point "file.delete", before the delete.
  void on_close() override {
    if (!delete_on_close || fault("file.delete")) return;
    struct stat opened {};
    struct stat now {};
    if (fstat(fd, &opened) != 0 || lstat(host.c_str(), &now) != 0 || opened.st_dev != now.st_dev ||
        opened.st_ino != now.st_ino)
      return;
    if ((S_ISDIR(now.st_mode) ? rmdir(host.c_str()) : unlink(host.c_str())) == 0) forget_file_security(winpath);
  }
  BOOL ioctl(DWORD code, void *in, DWORD nin, void *, DWORD, DWORD *ret, OVERLAPPED *) override {
    if (code != FSCTL_SET_REPARSE_POINT || link) {
      set_error(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    if (ret) *ret = 0;
    return set_mount_point({fd, access, host, winpath, link}, in, nin);
  }
  bool needs_overlapped(OVERLAPPED *ov) {
    if (synchronous || ov) return false;
    set_error(ERROR_INVALID_PARAMETER);
    return true;
  }
  BOOL read(void *buf, DWORD n, DWORD *got, OVERLAPPED *ov) override {
    if (needs_overlapped(ov) || faulted("file.read")) return FALSE;
    ssize_t r = ov ? pread(fd, buf, n, off_t(ov->Offset) | (off_t(ov->OffsetHigh) << 32)) : ::read(fd, buf, n);
    if (r < 0) {
      set_error(errno_to_win(errno));
      return FALSE;
    }
    if (got) *got = DWORD(r);
    complete(ov, DWORD(r));
    return TRUE;
  }
  BOOL write(const void *buf, DWORD n, DWORD *put, OVERLAPPED *ov) override {
    if (needs_overlapped(ov) || faulted("file.write")) return FALSE;
    ssize_t r = ov ? pwrite(fd, buf, n, off_t(ov->Offset) | (off_t(ov->OffsetHigh) << 32)) : ::write(fd, buf, n);
    if (r < 0) {
      set_error(errno_to_win(errno));
      return FALSE;
    }
    if (put) *put = DWORD(r);
    complete(ov, DWORD(r));
    return TRUE;
  }
};

// One overlapped read of a socket device, from ReadFile to the moment
// GetOverlappedResult hands its final status to the caller.
struct OverlappedRead {
  OVERLAPPED *ov;
  void *buf;
  DWORD thread;   // the issuing thread: only its CancelIo cancels the read
  int cancel_fd;  // a byte written here ends the read as cancelled
  bool completed = false;
  bool abandoned = false;  // its handle closed before the caller took the result
};

// The overlapped reads of one device that the caller has not taken yet.
struct PendingReads {
  std::mutex mu;
  std::list<std::shared_ptr<OverlappedRead>> reads;
};

struct SocketDevice : IoObject {
  int fd = -1;
  std::string kind;
  bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
  std::shared_ptr<PendingReads> pending = std::make_shared<PendingReads>();
  ~SocketDevice() override {
    if (fd >= 0) close(fd);
  }
  // The caller must keep an overlapped read's buffer and OVERLAPPED until it
  // has taken the result; a read it has not taken when the handle goes would
  // write into memory it may have given up (on Windows the cancelled read
  // still completes into it). That breach is recorded ("io_errors"), and such
  // a read no longer touches the caller's memory.
  void on_close() override {
    int left = 0;
    {
      std::lock_guard<std::mutex> g(pending->mu);
      for (auto &r : pending->reads) {
        r->abandoned = true;
        ++left;
      }
      pending->reads.clear();
    }
    if (left)
      append_record("io_errors", {{"error", "overlapped read not awaited before its handle closed"},
                                  {"device", kind},
                                  {"reads", left}});
    shutdown(fd, SHUT_RDWR);
  }
  // Like CancelIo: the reads the calling thread issued on this handle.
  BOOL cancel_io() override {
    std::lock_guard<std::mutex> g(pending->mu);
    for (auto &r : pending->reads) {
      if (r->cancel_fd < 0 || r->thread != GetCurrentThreadId()) continue;
      char c = 0;
      (void)!::write(r->cancel_fd, &c, 1);
    }
    return TRUE;
  }
  void reaped(OVERLAPPED *ov) override {
    std::lock_guard<std::mutex> g(pending->mu);
    for (auto it = pending->reads.begin(); it != pending->reads.end(); ++it) {
      if ((*it)->ov == ov && (*it)->completed) {
        pending->reads.erase(it);
        return;
      }
    }
  }
  // A read on an overlapped handle: pending until a message arrives, the
  // connection breaks or CancelIo; then Internal, InternalHigh and the event
  // tell, as on Windows. The event is taken at the start, as the I/O manager
  // holds its own reference to it.
  BOOL read_overlapped(void *buf, DWORD n, OVERLAPPED *ov) {
    int cancel[2];
    if (pipe2(cancel, O_CLOEXEC) != 0) {
      set_error(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    int sock = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (sock < 0) {
      close(cancel[0]);
      close(cancel[1]);
      set_error(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    auto event = get<EventObject>(ov->hEvent);
    HANDLE other_event = event ? NULL : ov->hEvent;  // a named event
    ov->InternalHigh = 0;
    __atomic_store_n(&ov->Internal, ULONG_PTR(0x103), __ATOMIC_SEQ_CST);
    if (event) event->reset();
    else if (other_event) ResetEvent(other_event);
    auto read = std::make_shared<OverlappedRead>(OverlappedRead{ov, buf, GetCurrentThreadId(), cancel[1]});
    {
      std::lock_guard<std::mutex> g(pending->mu);
      pending->reads.push_back(read);
    }
    std::thread([sock, cancel0 = cancel[0], n, read, event, other_event, pending = pending] {
      pollfd p[2] = {{sock, POLLIN, 0}, {cancel0, POLLIN, 0}};
      int r;
      do {
        r = poll(p, 2, -1);
      } while (r < 0 && errno == EINTR);
      ULONG_PTR status = 0xC000014B;  // the pipe broke
      std::vector<char> got;
      if (r > 0 && (p[1].revents & POLLIN)) {
        status = 0xC0000120;  // cancelled
      } else if (r > 0) {
        got.resize(n);
        ssize_t k = recv(sock, got.data(), n, MSG_DONTWAIT);
        got.resize(k > 0 ? size_t(k) : 0);
        if (k > 0) status = 0;
      }
      int cancel1;
      {
        // The caller's memory and the event change only under the lock that
        // on_close and reaped take: an abandoned read writes nothing, and
        // once the caller has the result the read touches nothing of its.
        std::lock_guard<std::mutex> g(pending->mu);
        cancel1 = read->cancel_fd;
        read->cancel_fd = -1;
        read->completed = true;
        if (!read->abandoned) {
          if (!got.empty()) memcpy(read->buf, got.data(), got.size());
          read->ov->InternalHigh = got.size();
          __atomic_store_n(&read->ov->Internal, status, __ATOMIC_SEQ_CST);
          if (event) event->set();
          else if (other_event) SetEvent(other_event);
        }
      }
      close(cancel0);
      close(cancel1);
      close(sock);
    }).detach();
    set_error(ERROR_IO_PENDING);
    return FALSE;
  }
  BOOL read(void *buf, DWORD n, DWORD *got, OVERLAPPED *ov) override {
    if (got) *got = 0;
    if (faulted(kind + ".read")) return FALSE;
    if (ov && overlapped) return read_overlapped(buf, n, ov);
    ssize_t r;
    do {
      r = recv(fd, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      set_error(r == 0 ? ERROR_BROKEN_PIPE : errno_to_win(errno));
      return FALSE;
    }
    if (got) *got = DWORD(r);
    complete(ov, DWORD(r));
    return TRUE;
  }
  BOOL write(const void *buf, DWORD n, DWORD *put, OVERLAPPED *ov) override {
    if (put) *put = 0;
    if (faulted(kind + ".write")) return FALSE;
    ssize_t r;
    do {
      r = send(fd, buf, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      set_error(errno_to_win(errno));
      return FALSE;
    }
    if (put) *put = DWORD(r);
    complete(ov, DWORD(r));
    return TRUE;
  }
};

struct FindObject : Object {
  std::vector<std::pair<std::string, std::string>> entries;  // name (UTF-8), host path
  size_t next = 0;
};

std::mutex g_kinds_mu;
std::vector<DevicePathOpener> &path_openers() {
  static auto *o = new std::vector<DevicePathOpener>();
  return *o;
}
std::map<std::string, DeviceOpener> &kinds() {
  static auto *k = new std::map<std::string, DeviceOpener>();
  return *k;
}

DeviceInterface from_json(const json &j) {
  DeviceInterface d;
  d.guid = j.value("guid", "");
  d.path = j.value("path", "");
  d.kind = j.value("kind", "");
  d.endpoint = j.value("endpoint", "");
  d.present = j.value("present", true);
  d.extra = j.value("extra", json::object());
  return d;
}

json to_json(const DeviceInterface &d) {
  return {{"guid", d.guid}, {"path", d.path},       {"kind", d.kind},
          {"endpoint", d.endpoint}, {"present", d.present}, {"extra", d.extra}};
}

HANDLE open_device(const std::string &path, DWORD access, DWORD flags) {
  std::string dir = machine_dir();
  for (auto &d : device_interfaces(dir)) {
    if (!iequals(d.path, path)) continue;
    if (!d.present) break;
    if (faulted((d.kind.empty() ? std::string("device") : d.kind) + ".open")) return INVALID_HANDLE_VALUE;
    DeviceOpener opener;
    {
      std::lock_guard<std::mutex> g(g_kinds_mu);
      auto it = kinds().find(d.kind);
      if (it != kinds().end()) opener = it->second;
    }
    std::shared_ptr<IoObject> obj =
        opener ? opener(d, access, flags) : open_socket_device(dir + "/" + d.endpoint, d.kind);
    if (auto sock = std::dynamic_pointer_cast<SocketDevice>(obj))
      sock->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    if (!obj) {
      if (last_error() == 0) set_error(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    set_error(ERROR_SUCCESS);
    return add_handle(obj);
  }
  std::vector<DevicePathOpener> openers;
  {
    std::lock_guard<std::mutex> g(g_kinds_mu);
    openers = path_openers();
  }
  for (auto &opener : openers) {
    bool served = false;
    std::shared_ptr<IoObject> obj = opener(path, access, flags, &served);
    if (!served) continue;
    if (!obj) return INVALID_HANDLE_VALUE;
    set_error(ERROR_SUCCESS);
    return add_handle(obj);
  }
  set_error(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

bool parent_exists(const std::string &host) {
  size_t s = host.rfind('/');
  struct stat st {};
  return s != std::string::npos && stat(host.substr(0, s).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fault points "file.open", then "file.open:<path>" (the full path in lower
// case), before anything is opened: a hold on the second stops one program
// at the open of one file or folder.
// A new file takes the descriptor of `sa`; an existing one keeps its own, as
// CreateFile ignores the descriptor when it opens or overwrites a file.
HANDLE create_file(const std::string &name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   const SECURITY_ATTRIBUTES *sa = nullptr) {
  if (is_device_path(name)) return open_device(name, access, flags);
  if (iequals(name, "NUL")) return open_nul_device();
  std::string host = host_path(name);
  if (host.empty()) {
    set_error(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (faulted("file.open") || faulted("file.open:" + lower(full_windows_path(name)))) return INVALID_HANDLE_VALUE;
  bool delete_on_close = flags & FILE_FLAG_DELETE_ON_CLOSE;
  if (delete_on_close && !(access & (DELETE | GENERIC_ALL))) {
    set_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st {};
  // With FILE_FLAG_OPEN_REPARSE_POINT a junction is opened itself, not what
  // it leads to; the handle then serves for its information and security, and
  // to delete it. Its opens take no part in sharing.
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) && lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
      set_error(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_shared<FileObject>();
    f->fd = open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (f->fd < 0) {
      set_error(errno_to_win(errno));
      return INVALID_HANDLE_VALUE;
    }
    f->access = access;
    f->winpath = full_windows_path(name);
    f->host = host;
    f->link = true;
    f->delete_on_close = delete_on_close;
    set_error(ERROR_SUCCESS);
    return add_handle(f);
  }
  bool exists = stat(host.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
      set_error(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // A folder's opens share as a file's do: one held open without
    // FILE_SHARE_DELETE is neither renamed nor deleted meanwhile.
    std::shared_ptr<ShareEntry> sharing = share_open(host, access, share);
    if (!sharing) return INVALID_HANDLE_VALUE;
    auto f = std::make_shared<FileObject>();
    f->fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    f->access = access;
    f->sharing = sharing;
    f->winpath = full_windows_path(name);
    f->host = host;
    f->delete_on_close = delete_on_close;
    set_error(ERROR_SUCCESS);
    return add_handle(f);
  }
  // Windows deletes no read-only file.
  if (delete_on_close && exists && !(st.st_mode & S_IWUSR)) {
    set_error(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  bool wr = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  bool rd = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  int oflags = O_CLOEXEC | ((wr && rd) ? O_RDWR : wr ? O_WRONLY : O_RDONLY);
  // A handle that may only append writes at the end, whatever its position.
  if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) oflags |= O_APPEND;
  switch (disposition) {
    case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: oflags |= O_CREAT; break;
    case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
    case OPEN_EXISTING: break;
    default: set_error(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if (!exists && !parent_exists(host)) {
    set_error(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A truncating open writes: it must be admitted before it touches the file.
  DWORD asked = access | ((oflags & O_TRUNC) ? DWORD(FILE_WRITE_DATA) : 0);
  std::shared_ptr<ShareEntry> sharing;
  if (exists && !(sharing = share_open(host, asked, share))) return INVALID_HANDLE_VALUE;
  int fd = open(host.c_str(), oflags, 0644);
  if (fd < 0) {
    set_error(errno_to_win(errno));
    return INVALID_HANDLE_VALUE;
  }
  if (!exists && !(sharing = share_open(host, asked, share))) {
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<FileObject>();
  f->fd = fd;
  f->access = access;
  f->sharing = sharing;
  f->winpath = full_windows_path(name);
  f->host = host;
  f->delete_on_close = delete_on_close;
  if (!exists && sa && sa->lpSecurityDescriptor) store_created_security(name, sa->lpSecurityDescriptor);
  bool report_exists = exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
  set_error(report_exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return add_handle(f);
}

// NTSTATUS values of the opens relative to a folder's handle.
const NTSTATUS kStatusUnsuccessful = NTSTATUS(0xC0000001);
const NTSTATUS kStatusNotImplemented = NTSTATUS(0xC0000002);
const NTSTATUS kStatusInvalidHandle = NTSTATUS(0xC0000008);
const NTSTATUS kStatusInvalidParameter = NTSTATUS(0xC000000D);
const NTSTATUS kStatusAccessDenied = NTSTATUS(0xC0000022);
const NTSTATUS kStatusNameInvalid = NTSTATUS(0xC0000033);
const NTSTATUS kStatusNameNotFound = NTSTATUS(0xC0000034);
const NTSTATUS kStatusNameCollision = NTSTATUS(0xC0000035);
const NTSTATUS kStatusSharingViolation = NTSTATUS(0xC0000043);
const NTSTATUS kStatusDeletePending = NTSTATUS(0xC0000056);
const NTSTATUS kStatusFileIsADirectory = NTSTATUS(0xC00000BA);
const NTSTATUS kStatusDirectoryIsAReparsePoint = NTSTATUS(0xC0000281);

// The entry of the folder open as `dir` whose name matches `name` without
// regard to case; `name` itself when there is none.
std::string entry_name(int dir, const std::string &name) {
  int listed = dup(dir);
  DIR *d = listed >= 0 ? fdopendir(listed) : nullptr;
  if (!d) {
    if (listed >= 0) close(listed);
    return name;
  }
  rewinddir(d);
  std::string found = name;
  while (dirent *e = readdir(d))
    if (iequals(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  closedir(d);
  return found;
}

// NtCreateFile of the name alone `name` relative to the folder handle
// `root`: the entry is looked for in the folder the handle holds, whatever
// its path now leads to. A folder since emptied and made a junction where it
// stood has no entries and takes none; one removed takes none either. The
// options NtCreateFile takes here: FILE_NON_DIRECTORY_FILE,
// FILE_OPEN_REPARSE_POINT (a link is opened as itself) and the synchronous
// ones, which need SYNCHRONIZE.
NTSTATUS create_file_at(HANDLE root, const std::string &name, DWORD access, DWORD share, DWORD disposition,
                        DWORD options, HANDLE *out, ULONG_PTR *information) {
  const DWORD kSynchronous = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;
  const DWORD kKnown = kSynchronous | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  if ((options & ~kKnown) ||
      ((options & kSynchronous) &&
       !(access & (SYNCHRONIZE | GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE))) ||
      disposition > FILE_OVERWRITE_IF)
    return kStatusInvalidParameter;
  auto dir = get<FileObject>(root);
  struct stat dir_st {};
  if (!dir || dir->link || fstat(dir->fd, &dir_st) != 0) return kStatusInvalidHandle;
  if (!S_ISDIR(dir_st.st_mode)) return kStatusInvalidParameter;
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..")
    return kStatusNameInvalid;
  std::string entry = entry_name(dir->fd, name);
  if (fault("file.open") || fault("file.open:" + lower(dir->winpath + "\\" + entry))) return kStatusUnsuccessful;
  struct stat st {};
  bool exists = fstatat(dir->fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  auto f = std::make_shared<FileObject>();
  f->access = access;
  f->winpath = dir->winpath + "\\" + entry;
  f->host = dir->host + "/" + entry;
  f->synchronous = (options & kSynchronous) != 0;
  if (exists && S_ISLNK(st.st_mode) && (options & FILE_OPEN_REPARSE_POINT)) {
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return kStatusNameCollision;
    f->fd = openat(dir->fd, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (f->fd < 0) return kStatusAccessDenied;
    f->link = true;
    *information = FILE_OPENED;
    *out = add_handle(f);
    return 0;
  }
  if (exists && S_ISLNK(st.st_mode) && fstatat(dir->fd, entry.c_str(), &st, 0) != 0) return kStatusNameNotFound;
  if (exists && S_ISDIR(st.st_mode)) {
    if ((options & FILE_NON_DIRECTORY_FILE) || (disposition != FILE_OPEN && disposition != FILE_OPEN_IF))
      return kStatusFileIsADirectory;
    if (!(f->sharing = share_open(st, f->host, access, share))) return kStatusSharingViolation;
    f->fd = openat(dir->fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f->fd < 0) return kStatusAccessDenied;
    *information = FILE_OPENED;
    *out = add_handle(f);
    return 0;
  }
  if (!exists && (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)) return kStatusNameNotFound;
  if (exists && disposition == FILE_CREATE) return kStatusNameCollision;
  if (!exists && dir_st.st_nlink == 0)
    return made_junction_in_place(dir_st) ? kStatusDirectoryIsAReparsePoint : kStatusDeletePending;
  bool truncate = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF;
  bool wr = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  bool rd = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  // Windows writes no read-only file (the host's root would).
  if (exists && (wr || truncate) && !(st.st_mode & S_IWUSR)) return kStatusAccessDenied;
  int oflags = O_CLOEXEC | ((wr && rd) ? O_RDWR : wr ? O_WRONLY : O_RDONLY) | (truncate ? O_TRUNC : 0);
  if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) oflags |= O_APPEND;
  if (!exists) oflags |= O_CREAT | O_EXCL;
  DWORD asked = access | (truncate ? DWORD(FILE_WRITE_DATA) : 0);
  if (exists && !(f->sharing = share_open(st, f->host, asked, share))) return kStatusSharingViolation;
  f->fd = openat(dir->fd, entry.c_str(), oflags, 0644);
  if (f->fd < 0)
    return errno == EEXIST ? kStatusNameCollision : errno == ENOENT ? kStatusNameNotFound : kStatusAccessDenied;
  if (!exists && (fstat(f->fd, &st) != 0 || !(f->sharing = share_open(st, f->host, asked, share)))) {
    unlinkat(dir->fd, entry.c_str(), 0);
    return kStatusSharingViolation;
  }
  *information = exists ? FILE_OPENED : FILE_CREATED;
  *out = add_handle(f);
  return 0;
}

std::shared_ptr<IoObject> io_object(HANDLE h) {
  auto o = get<IoObject>(h);
  if (!o) set_error(ERROR_INVALID_HANDLE);
  return o;
}

std::shared_ptr<FileObject> file_object(HANDLE h) {
  auto o = get<FileObject>(h);
  if (!o) set_error(ERROR_INVALID_HANDLE);
  return o;
}

void fill_find(const std::string &name, const std::string &host, WIN32_FIND_DATAA *fd) {
  memset(fd, 0, sizeof(*fd));
  struct stat st {};
  stat(host.c_str(), &st);
  fd->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  // A symbolic link stands for a junction or symbolic link of Windows.
  struct stat lst {};
  if (lstat(host.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) fd->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (!S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR)) fd->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  fd->nFileSizeLow = DWORD(st.st_size);
  fd->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
  strncpy(fd->cFileName, name.c_str(), MAX_PATH - 1);
}

FILETIME filetime_of(const timespec &t) {
  uint64_t ft = (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
  FILETIME out;
  out.dwLowDateTime = DWORD(ft);
  out.dwHighDateTime = DWORD(ft >> 32);
  return out;
}

}  // namespace

bool opened_file_path(HANDLE h, std::string *winpath, bool *still_there) {
  auto f = get<FileObject>(h);
  if (!f || f->winpath.empty()) return false;
  *winpath = f->winpath;
  struct stat opened {};
  struct stat now {};
  std::string host = host_path(f->winpath);
  *still_there = fstat(f->fd, &opened) == 0 && !host.empty() &&
                 (f->link ? lstat(host.c_str(), &now) : stat(host.c_str(), &now)) == 0 && opened.st_dev == now.st_dev &&
                 opened.st_ino == now.st_ino;
  return true;
}

bool opened_file(HANDLE h, OpenedFile *out) {
  auto f = get<FileObject>(h);
  if (!f || f->winpath.empty()) return false;
  *out = {f->fd, f->access, f->host, f->winpath, f->link};
  return true;
}

void file_renamed(HANDLE h, const std::string &winpath) {
  if (auto f = get<FileObject>(h)) {
    f->winpath = full_windows_path(winpath);
    f->host = host_path(f->winpath);
  }
}

void set_delete_on_close(HANDLE h, bool on) {
  if (auto f = get<FileObject>(h)) f->delete_on_close = on;
}

std::vector<DeviceInterface> device_interfaces(const std::string &dir) {
  FileLock lock(dir + "/devices.lock");
  json all = read_json(dir + "/devices.json", json::array());
  std::vector<DeviceInterface> out;
  for (auto &j : all) out.push_back(from_json(j));
  return out;
}

void add_device_interface(const std::string &dir, const DeviceInterface &d) {
  FileLock lock(dir + "/devices.lock");
  json all = read_json(dir + "/devices.json", json::array());
  json kept = json::array();
  for (auto &j : all)
    if (!iequals(j.value("path", ""), d.path)) kept.push_back(j);
  kept.push_back(to_json(d));
  write_json(dir + "/devices.json", kept);
}

void remove_device_interface(const std::string &dir, const std::string &path) {
  FileLock lock(dir + "/devices.lock");
  json all = read_json(dir + "/devices.json", json::array());
  json kept = json::array();
  for (auto &j : all)
    if (!iequals(j.value("path", ""), path)) kept.push_back(j);
  write_json(dir + "/devices.json", kept);
}

void register_device_path_opener(DevicePathOpener opener) {
  std::lock_guard<std::mutex> g(g_kinds_mu);
  path_openers().push_back(std::move(opener));
}

void register_device_kind(const std::string &kind, DeviceOpener opener) {
  std::lock_guard<std::mutex> g(g_kinds_mu);
  kinds()[kind] = std::move(opener);
}

std::shared_ptr<IoObject> open_socket_device(const std::string &socket_path, const std::string &kind) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_error(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    fprintf(stderr, "sim: socket path too long: %s\n", socket_path.c_str());
    close(fd);
    set_error(ERROR_BAD_PATHNAME);
    return nullptr;
  }
  strcpy(addr.sun_path, socket_path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    close(fd);
    set_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  auto d = std::make_shared<SocketDevice>();
  d->fd = fd;
  d->kind = kind;
  return d;
}

std::string guid_string(const GUID &g) {
  char buf[64];
  snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
           g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool parse_guid(const std::string &s, GUID *out) {
  unsigned d1, d2, d3, b[8];
  if (s.size() != 38 || sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                               &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  out->Data1 = d1;
  out->Data2 = uint16_t(d2);
  out->Data3 = uint16_t(d3);
  for (int i = 0; i < 8; ++i) out->Data4[i] = uint8_t(b[i]);
  return true;
}

}  // namespace sim

using namespace sim;

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flags, HANDLE) {
  if (!name) {
    set_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return create_file(name, access, share, disposition, flags, sa);
}

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flags, HANDLE) {
  if (!name) {
    set_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return create_file(to_utf8(name), access, share, disposition, flags, sa);
}

// Only an open relative to a folder's handle (RootDirectory), of a name
// alone; the name is matched without regard to case. Fault points
// "file.open" and "file.open:<path>", as for CreateFile.
NTSTATUS WINAPI NtCreateFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                             PLARGE_INTEGER, ULONG, ULONG share, ULONG disposition, ULONG options, PVOID ea,
                             ULONG ea_length) {
  if (!handle || !attributes || !io || attributes->Length != sizeof(OBJECT_ATTRIBUTES) || !attributes->ObjectName ||
      attributes->ObjectName->Length % sizeof(WCHAR) ||
      (attributes->ObjectName->Length && !attributes->ObjectName->Buffer) || ea || ea_length)
    return kStatusInvalidParameter;
  *handle = INVALID_HANDLE_VALUE;
  io->Information = 0;
  if (!attributes->RootDirectory) return io->Status = kStatusNotImplemented;
  std::string name =
      to_utf8(std::wstring(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(WCHAR)));
  ULONG_PTR information = 0;
  HANDLE opened = INVALID_HANDLE_VALUE;
  NTSTATUS st =
      create_file_at(attributes->RootDirectory, name, access, share, disposition, options, &opened, &information);
  if (st == 0) {
    *handle = opened;
    io->Information = information;
  }
  io->Status = st;
  return st;
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED ov) {
  auto o = io_object(h);
  return o ? o->read(buf, n, got, ov) : FALSE;
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, LPOVERLAPPED ov) {
  auto o = io_object(h);
  return o ? o->write(buf, n, put, ov) : FALSE;
}

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD nin, LPVOID out, DWORD nout, LPDWORD ret,
                            LPOVERLAPPED ov) {
  auto o = io_object(h);
  return o ? o->ioctl(code, in, nin, out, nout, ret, ov) : FALSE;
}

// Overlapped requests report completion through Internal (a status, 0x103
// while pending), InternalHigh (bytes) and the event.
BOOL WINAPI GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
  const ULONG_PTR kPending = 0x103;
  // The completing thread publishes Internal last, so it is read atomically
  // and InternalHigh only after it.
  ULONG_PTR status = __atomic_load_n(&ov->Internal, __ATOMIC_SEQ_CST);
  if (status == kPending) {
    if (!wait) {
      set_error(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    while ((status = __atomic_load_n(&ov->Internal, __ATOMIC_SEQ_CST)) == kPending) {
      if (ov->hEvent) WaitForSingleObject(ov->hEvent, 50);
      else usleep(1000);
    }
  }
  if (auto o = get<IoObject>(h)) o->reaped(ov);
  if (bytes) *bytes = DWORD(ov->InternalHigh);
  if (status != 0) {
    set_error(win32_error_of_status(int32_t(status)));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CancelIo(HANDLE h) {
  auto o = io_object(h);
  return o ? o->cancel_io() : FALSE;
}

BOOL WINAPI FlushFileBuffers(HANDLE h) {
  auto f = file_object(h);
  if (!f) return FALSE;
  fsync(f->fd);
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  auto f = file_object(h);
  struct stat st {};
  if (!f || fstat(f->fd, &st) != 0) return FALSE;
  size->QuadPart = st.st_size;
  return TRUE;
}

// The volume serial number and file index identify the file itself: the
// device and inode numbers of the host.
BOOL WINAPI GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  auto f = file_object(h);
  if (!f) return FALSE;
  struct stat st {};
  if (!info || fstat(f->fd, &st) != 0) {
    set_error(info ? errno_to_win(errno) : DWORD(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  memset(info, 0, sizeof(*info));
  if (made_junction_in_place(st)) {
    // Its handles see the junction the folder became, whenever they were opened.
    info->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISLNK(st.st_mode)) {
    // A junction; a symbolic link to a file is no folder.
    struct stat target {};
    bool file = stat(f->host.c_str(), &target) == 0 && !S_ISDIR(target.st_mode);
    info->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | (file ? 0 : FILE_ATTRIBUTE_DIRECTORY);
  } else {
    info->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (!S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR)) info->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  info->ftCreationTime = filetime_of(st.st_ctim);
  info->ftLastAccessTime = filetime_of(st.st_atim);
  info->ftLastWriteTime = filetime_of(st.st_mtim);
  uint64_t dev = st.st_dev, ino = st.st_ino;
  if (S_ISLNK(st.st_mode)) reported_identity(&dev, &ino);
  info->dwVolumeSerialNumber = DWORD(dev);
  info->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
  info->nFileSizeLow = DWORD(st.st_size);
  info->nNumberOfLinks = S_ISDIR(st.st_mode) ? 1 : DWORD(st.st_nlink);  // a folder has one name
  info->nFileIndexHigh = DWORD(ino >> 32);
  info->nFileIndexLow = DWORD(ino);
  return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE h, LPDWORD high) {
  LARGE_INTEGER li;
  if (!GetFileSizeEx(h, &li)) return INVALID_FILE_SIZE;
  if (high) *high = DWORD(uint64_t(li.QuadPart) >> 32);
  return DWORD(li.QuadPart);
}

BOOL WINAPI SetFilePointerEx(HANDLE h, LARGE_INTEGER dist, PLARGE_INTEGER pos, DWORD method) {
  auto f = file_object(h);
  if (!f) return FALSE;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  off_t r = lseek(f->fd, dist.QuadPart, whence);
  if (r < 0) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (pos) pos->QuadPart = r;
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE h, LONG low, PLONG high, DWORD method) {
  LARGE_INTEGER d, pos;
  d.QuadPart = high ? ((LONGLONG(*high) << 32) | DWORD(low)) : LONGLONG(low);
  if (!SetFilePointerEx(h, d, &pos, method)) return INVALID_SET_FILE_POINTER;
  if (high) *high = LONG(pos.QuadPart >> 32);
  return DWORD(pos.QuadPart);
}

BOOL WINAPI SetEndOfFile(HANDLE h) {
  auto f = file_object(h);
  if (!f) return FALSE;
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  return ftruncate(f->fd, pos) == 0;
}

static BOOL path_op(const std::string &name, int (*op)(const char *)) {
  std::string host = host_path(name);
  if (host.empty()) {
    set_error(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (op(host.c_str()) != 0) {
    set_error(errno_to_win(errno));
    return FALSE;
  }
  return TRUE;
}

static int unlink_file(const char *p) {
  if (!share_allows(p, DELETE)) {
    errno = EBUSY;
    return -1;
  }
  struct stat st {};
  // Windows deletes neither a folder nor a read-only file this way.
  if (stat(p, &st) == 0 && (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR))) {
    errno = EACCES;
    return -1;
  }
  return unlink(p);
}

// A junction goes as a link; its target stays. A folder held open without
// FILE_SHARE_DELETE stays.
static int remove_dir(const char *p) {
  struct stat st {};
  if (lstat(p, &st) == 0 && S_ISLNK(st.st_mode)) return unlink(p);
  if (!share_allows(p, DELETE)) {
    errno = EBUSY;
    return -1;
  }
  return rmdir(p);
}

static int make_dir(const char *p) { return mkdir(p, 0755); }

// Fault point "file.delete" before each delete, as for FILE_FLAG_DELETE_ON_CLOSE.
BOOL WINAPI DeleteFileA(LPCSTR name) {
  if (faulted("file.delete") || !path_op(name, unlink_file)) return FALSE;
  forget_file_security(name);
  return TRUE;
}
BOOL WINAPI DeleteFileW(LPCWSTR name) { return DeleteFileA(to_utf8(name).c_str()); }
BOOL WINAPI RemoveDirectoryA(LPCSTR name) {
  if (faulted("file.delete") || !path_op(name, remove_dir)) return FALSE;
  forget_file_security(name);
  return TRUE;
}
BOOL WINAPI RemoveDirectoryW(LPCWSTR name) { return RemoveDirectoryA(to_utf8(name).c_str()); }

// Fault point "file.create_directory" before the folder is made.
BOOL WINAPI CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa) {
  if (faulted("file.create_directory")) return FALSE;
  std::string host = host_path(name);
  struct stat st {};
  if (!host.empty() && lstat(host.c_str(), &st) == 0) {
    set_error(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (!path_op(name, make_dir)) return FALSE;
  if (sa && sa->lpSecurityDescriptor) store_created_security(name, sa->lpSecurityDescriptor);
  return TRUE;
}
BOOL WINAPI CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) { return CreateDirectoryA(to_utf8(name).c_str(), sa); }

DWORD WINAPI GetFileAttributesA(LPCSTR name) {
  std::string host = host_path(name);
  struct stat st {};
  // A link whose target is gone still answers for itself, as a junction does.
  if (!host.empty() && stat(host.c_str(), &st) != 0 && lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (host.empty() || stat(host.c_str(), &st) != 0) {
    set_error(host.empty() || !parent_exists(host) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  struct stat lst {};
  if (lstat(host.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  return a;
}
DWORD WINAPI GetFileAttributesW(LPCWSTR name) { return GetFileAttributesA(to_utf8(name).c_str()); }

BOOL WINAPI SetFileAttributesA(LPCSTR name, DWORD attrs) {
  std::string host = host_path(name);
  struct stat st {};
  if (host.empty() || stat(host.c_str(), &st) != 0) {
    set_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  mode_t m = (attrs & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
  chmod(host.c_str(), m);
  return TRUE;
}
BOOL WINAPI SetFileAttributesW(LPCWSTR name, DWORD attrs) { return SetFileAttributesA(to_utf8(name).c_str(), attrs); }

BOOL WINAPI CopyFileA(LPCSTR from, LPCSTR to, BOOL fail_if_exists) {
  std::string src = host_path(from), dst = host_path(to);
  struct stat st {};
  if (src.empty() || stat(src.c_str(), &st) != 0) {
    set_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (dst.empty() || !parent_exists(dst)) {
    set_error(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (fail_if_exists && access(dst.c_str(), F_OK) == 0) {
    set_error(ERROR_FILE_EXISTS);
    return FALSE;
  }
  if (!share_allows(dst, FILE_WRITE_DATA)) return FALSE;
  if (faulted("file.copy")) return FALSE;
  // "locked_files": [paths] are open without sharing in another program.
  for (auto &locked : description().value("locked_files", json::array()))
    if (iequals(full_windows_path(locked.get<std::string>()), full_windows_path(from))) {
      set_error(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
  struct stat dst_st {};
  if (stat(dst.c_str(), &dst_st) == 0 && !(dst_st.st_mode & S_IWUSR)) {
    set_error(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  ssize_t n;
  while (ok && (n = ::read(in, buf, sizeof(buf))) > 0) ok = ::write(out, buf, size_t(n)) == n;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (!ok) set_error(ERROR_WRITE_FAULT);
  // The copy keeps the read-only attribute.
  else if (!(st.st_mode & S_IWUSR)) chmod(dst.c_str(), st.st_mode & 0555);
  return ok;
}
BOOL WINAPI CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
  return CopyFileA(to_utf8(from).c_str(), to_utf8(to).c_str(), fail_if_exists);
}

BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  std::string src = host_path(from), dst = to ? host_path(to) : std::string();
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    append_record("pending_moves", {{"from", from}, {"to", to ? to : ""}});
    return TRUE;
  }
  if (src.empty() || access(src.c_str(), F_OK) != 0) {
    set_error(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (dst.empty() || !parent_exists(dst)) {
    set_error(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (!(flags & MOVEFILE_REPLACE_EXISTING) && access(dst.c_str(), F_OK) == 0) {
    set_error(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (!share_allows(src, DELETE) || !share_allows(dst, DELETE)) return FALSE;
  if (!movable(src)) return FALSE;
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    set_error(errno_to_win(errno));
    return FALSE;
  }
  move_file_security(from, to);
  return TRUE;
}
BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, 0); }

// A listing reads the whole folder at once. Fault point "file.list:<folder>"
// (the folder's full path in lower case) comes after it is read, so that a
// test can change the folder while a program goes through what it listed.
static std::shared_ptr<FindObject> list_folder(const std::string &pattern) {
  std::string full = full_windows_path(pattern);
  size_t s = full.rfind('\\');
  std::string dirpart = full.substr(0, s == 2 ? 3 : s), mask = sim::lower(full.substr(s + 1));
  std::string hostdir = host_path(dirpart);
  DIR *d = hostdir.empty() ? nullptr : opendir(hostdir.c_str());
  if (!d) {
    set_error(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  auto f = std::make_shared<FindObject>();
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (fnmatch(mask.c_str(), sim::lower(n).c_str(), 0) == 0 || (mask == "*.*"))
      f->entries.push_back({n, hostdir + "/" + n});
  }
  closedir(d);
  if (faulted("file.list:" + sim::lower(full_windows_path(dirpart)))) return nullptr;
  if (f->entries.empty()) {
    set_error(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return f;
}

// The next entry of a listing; false at its end.
static bool next_found(HANDLE h, std::pair<std::string, std::string> *entry) {
  auto f = get<FindObject>(h);
  if (!f) {
    set_error(ERROR_INVALID_HANDLE);
    return false;
  }
  if (f->next >= f->entries.size()) {
    set_error(ERROR_NO_MORE_FILES);
    return false;
  }
  *entry = f->entries[f->next++];
  return true;
}

// The ANSI functions report names converted to the ANSI code page, with
// best fit (ansi_file_name).
HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA fd) {
  auto f = list_folder(pattern);
  if (!f) return INVALID_HANDLE_VALUE;
  HANDLE h = add_handle(f);
  std::pair<std::string, std::string> entry;
  next_found(h, &entry);
  fill_find(ansi_file_name(entry.first), entry.second, fd);
  return h;
}

BOOL WINAPI FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA fd) {
  std::pair<std::string, std::string> entry;
  if (!next_found(h, &entry)) return FALSE;
  fill_find(ansi_file_name(entry.first), entry.second, fd);
  return TRUE;
}

// The wide functions report names as the file system has them.
static void fill_find_wide(const std::pair<std::string, std::string> &entry, WIN32_FIND_DATAW *w) {
  WIN32_FIND_DATAA a;
  fill_find(entry.first, entry.second, &a);
  memset(w, 0, sizeof(*w));
  w->dwFileAttributes = a.dwFileAttributes;
  w->nFileSizeHigh = a.nFileSizeHigh;
  w->nFileSizeLow = a.nFileSizeLow;
  std::wstring n = from_utf8(entry.first);
  wcsncpy(w->cFileName, n.c_str(), MAX_PATH - 1);
}

HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW fd) {
  auto f = list_folder(to_utf8(pattern));
  if (!f) return INVALID_HANDLE_VALUE;
  HANDLE h = add_handle(f);
  std::pair<std::string, std::string> entry;
  next_found(h, &entry);
  fill_find_wide(entry, fd);
  return h;
}

BOOL WINAPI FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW fd) {
  std::pair<std::string, std::string> entry;
  if (!next_found(h, &entry)) return FALSE;
  fill_find_wide(entry, fd);
  return TRUE;
}

BOOL WINAPI FindClose(HANDLE h) { return CloseHandle(h); }

static DWORD copy_out(const std::string &s, LPSTR buf, DWORD size) {
  if (!buf || size <= s.size()) return DWORD(s.size() + 1);
  memcpy(buf, s.c_str(), s.size() + 1);
  return DWORD(s.size());
}

DWORD WINAPI GetCurrentDirectoryA(DWORD size, LPSTR buf) { return copy_out(current_directory(), buf, size); }

BOOL WINAPI SetCurrentDirectoryA(LPCSTR path) {
  DWORD a = GetFileAttributesA(path);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    set_error(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  set_current_directory(path);
  return TRUE;
}

static std::string windows_dir() {
  return in_machine() ? description().value("windows_dir", std::string("C:\\Windows")) : "C:\\Windows";
}

UINT WINAPI GetWindowsDirectoryA(LPSTR buf, UINT size) { return copy_out(windows_dir(), buf, size); }
UINT WINAPI GetSystemDirectoryA(LPSTR buf, UINT size) { return copy_out(windows_dir() + "\\System32", buf, size); }
UINT WINAPI GetSystemDirectoryW(LPWSTR buf, UINT size) {
  std::wstring w = from_utf8(windows_dir() + "\\System32");
  if (!buf || size <= w.size()) return UINT(w.size() + 1);
  wmemcpy(buf, w.c_str(), w.size() + 1);
  return UINT(w.size());
}
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buf) { return copy_out(windows_dir() + "\\Temp\\", buf, size); }

// Drives come from the description: "drives": {"C": "fixed", "D": "cdrom"}.
static json drives() {
  json d = in_machine() ? description().value("drives", json::object()) : json::object();
  if (d.empty()) d["C"] = "fixed";
  return d;
}

UINT WINAPI GetDriveTypeA(LPCSTR root) {
  std::string r = root ? root : current_directory().substr(0, 3);
  if (r.empty()) return DRIVE_NO_ROOT_DIR;
  std::string letter(1, char(std::toupper(static_cast<unsigned char>(r[0]))));
  json d = drives();
  if (!d.contains(letter)) return DRIVE_NO_ROOT_DIR;
  std::string t = d[letter].get<std::string>();
  if (t == "fixed") return DRIVE_FIXED;
  if (t == "cdrom") return DRIVE_CDROM;
  if (t == "removable") return DRIVE_REMOVABLE;
  if (t == "remote") return DRIVE_REMOTE;
  if (t == "ramdisk") return DRIVE_RAMDISK;
  return DRIVE_UNKNOWN;
}

UINT WINAPI GetDriveTypeW(LPCWSTR root) { return root ? GetDriveTypeA(to_ansi(root).c_str()) : GetDriveTypeA(nullptr); }

// "C:\\", NUL, "D:\\", NUL, ..., NUL; the length without the last NUL, or the
// size needed when the buffer is too small.
DWORD WINAPI GetLogicalDriveStringsW(DWORD size, LPWSTR buf) {
  if (auto e = fault("drives.list")) {
    set_error(*e);
    return 0;
  }
  std::wstring all;
  DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i)
    if (mask & (1u << i)) all += std::wstring(1, wchar_t(L'A' + i)) + L":\\" + L'\0';
  DWORD len = DWORD(all.size());
  if (!buf || size < len + 1) return len + 1;
  wmemcpy(buf, all.data(), len);
  buf[len] = 0;
  return len;
}

DWORD WINAPI GetLogicalDrives(void) {
  DWORD mask = 0;
  json all = drives();
  for (auto &kv : all.items()) mask |= 1u << (std::toupper(static_cast<unsigned char>(kv.key()[0])) - 'A');
  return mask;
}

}  // extern "C"

SIM_EXPORT("ntdll.dll", NtCreateFile);
