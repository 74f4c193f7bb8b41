// What the user-mode platform's modules share beyond the machine's core:
// I/O objects and device interfaces, simulated system DLLs' exports, process
// starts and the process list, the process's identity.
#pragma once
#include <sys/stat.h>

#include "sim/core/sim_core.h"

// ---- I/O objects and devices ------------------------------------------------------

namespace sim {

// What ReadFile, WriteFile and DeviceIoControl act on.
struct IoObject : Object {
  virtual BOOL read(void *buf, DWORD n, DWORD *got, OVERLAPPED *ov);
  virtual BOOL write(const void *buf, DWORD n, DWORD *put, OVERLAPPED *ov);
  virtual BOOL ioctl(DWORD code, void *in, DWORD nin, void *out, DWORD nout, DWORD *ret, OVERLAPPED *ov);
  virtual BOOL cancel_io() { return TRUE; }
  // GetOverlappedResult has handed the final status of the request in ov to
  // its caller: the request is over for the caller too.
  virtual void reaped(OVERLAPPED *ov) { (void)ov; }
};

// The Win32 error a caller sees for a request a driver completed with `status`
// (a failure status), whether it completed at once or later.
DWORD win32_error_of_status(int32_t status);

// A device interface of the machine (devices.json). `endpoint` names a Unix
// seqpacket socket in the machine folder that CreateFile connects to; `kind`
// names the fault points ("<kind>.open", ".read", ".write") and selects an
// opener registered by a sim module, if any.
struct DeviceInterface {
  std::string guid;  // "{14CE175A-3EE2-4FAE-9252-00DBD84F018E}"
  std::string path;  // "\\?\..."
  std::string kind;
  std::string endpoint;
  bool present = true;
  json extra;  // anything a module keeps with the interface
};
std::vector<DeviceInterface> device_interfaces(const std::string &dir);
void add_device_interface(const std::string &dir, const DeviceInterface &d);
void remove_device_interface(const std::string &dir, const std::string &path);

using DeviceOpener = std::function<std::shared_ptr<IoObject>(const DeviceInterface &, DWORD access, DWORD flags)>;
void register_device_kind(const std::string &kind, DeviceOpener opener);

// Device paths a sim module serves itself, outside devices.json (disks and
// volumes: \\.\PhysicalDrive0, \\.\C:). An opener gives nullptr for a path
// it does not serve, or sets the error of a failed open and gives nullptr.
using DevicePathOpener =
    std::function<std::shared_ptr<IoObject>(const std::string &path, DWORD access, DWORD flags, bool *served)>;
void register_device_path_opener(DevicePathOpener opener);

// A connected seqpacket socket as a device handle: one message per read or
// write, as a message-mode device delivers them.
std::shared_ptr<IoObject> open_socket_device(const std::string &socket_path, const std::string &kind);

std::string guid_string(const GUID &g);
bool parse_guid(const std::string &s, GUID *out);

// ---- files by handle ------------------------------------------------------------------

// The full Windows path a file or folder handle was opened with, and whether
// that path still names the opened file (it may since have been renamed, or
// replaced by a junction). False for a handle that is no file of the machine.
bool opened_file_path(HANDLE h, std::string *winpath, bool *still_there);

// What a file or folder handle was opened on (files.cpp), for what other
// modules do through it.
struct OpenedFile {
  int fd;
  DWORD access;  // granted at the open, kept whatever the file's security becomes
  std::string host, winpath;
  bool link;  // a junction opened as itself
};
bool opened_file(HANDLE h, OpenedFile *out);
// The file of handle h was renamed through it to `winpath`.
void file_renamed(HANDLE h, const std::string &winpath);
// The entry of handle h goes, or no longer goes, when the handle closes.
void set_delete_on_close(HANDLE h, bool on);

// ---- links and names (file_links.cpp) ------------------------------------------------

// FSCTL_SET_REPARSE_POINT through a folder's handle: makes the empty folder a
// junction where it stands. The file keeps its identity, as on Windows.
BOOL set_mount_point(const OpenedFile &folder, const void *in, DWORD nin);
// The identity (volume, file index) a link's handle reports: a folder made a
// junction in place keeps the folder's.
void reported_identity(uint64_t *dev, uint64_t *ino);
// Whether `folder`, the host status of a folder a handle holds, is a folder
// that was emptied and made a junction where it stood (its host folder is
// gone, a link in its place): every handle of it shows the junction.
bool made_junction_in_place(const struct stat &folder);
// The name an ANSI function reports for a name of the file system (UTF-8):
// converted with best fit, as Windows converts to the ANSI code page.
std::string ansi_file_name(const std::string &name);
// Whether the entry at `host` may be renamed: Windows renames no folder with
// an open file below it (ERROR_ACCESS_DENIED).
bool movable(const std::string &host);

// ---- file sharing -------------------------------------------------------------------

// An open of a file under Windows' sharing rules, across the processes of the
// machine; it leaves the machine's table when the entry goes or its process
// ends. Null with ERROR_SHARING_VIOLATION when an earlier open of the same
// file does not share what this one asks for. An open without data access
// (attributes, security) takes no part.
struct ShareEntry;
std::shared_ptr<ShareEntry> share_open(const std::string &host_path, DWORD access, DWORD share);
// The same for the file of host status `file`, found by other means than
// its path (an open relative to a folder's handle).
std::shared_ptr<ShareEntry> share_open(const struct stat &file, const std::string &host_path, DWORD access,
                                       DWORD share);
// Whether a one-off operation needing `access` (DELETE for a delete or a
// rename, write for a copy over the file) may act on the file now; false with
// ERROR_SHARING_VIOLATION.
bool share_allows(const std::string &host_path, DWORD access);
// Whether a file or folder below the folder `host_dir` is open (with data
// access) in a process of the machine.
bool opens_below(const std::string &host_dir);

// ---- modules ----------------------------------------------------------------------

// Exports of a simulated system DLL, found by LoadLibrary/GetProcAddress.
// The description can make a module or an export absent:
//   "absent_modules": ["pdh.dll"], "absent_exports": ["kernel32.dll!GetDiskFreeSpaceExA"]
void register_export(const char *module, const char *name, void *fn);
struct ExportRegistrar {
  ExportRegistrar(const char *module, const char *name, void *fn) { register_export(module, name, fn); }
};

// ---- process starts -------------------------------------------------------------------

// A program started with CreateProcess. Outside programs are not run: the start
// is recorded (records "processes") and the description's "programs" entry,
// found by the image's file name or, for "cmd.exe /c script", by the script's,
// gives what happens:
//   "programs": {"powercfg.exe": {"exit_code": 0, "run_ms": 0, "hang": false,
//                                 "native": "snapagent"}}
// "native" runs our own program's native build (build/bin/<name>) inside the
// machine. A hook can claim a start and decide its exit code, so that a started
// program has an effect on the machine (a registration script registering a
// provider, for instance).
struct ProcessStart {
  std::string image;         // full Windows path of the program
  std::string command_line;  // as given
  std::string script;        // file name of the script that cmd.exe /c runs, if any
  std::string current_directory;
  DWORD flags = 0;
  int show = -1;  // wShowWindow when STARTF_USESHOWWINDOW, else -1
};
using ProcessHook = std::function<std::optional<DWORD>(const ProcessStart &)>;
void add_process_hook(ProcessHook hook);
// Splits a command line as Windows' runtime does (quotes group, no escapes).
std::vector<std::string> split_command_line(const std::string &cmdline);
// The command that "cmd.exe /c ..." runs, with cmd's handling of the quotes
// (/c ""C:\a b\x.bat" y" gives "C:\a b\x.bat" y); empty when there is none.
std::string cmd_command(const std::string &cmdline);
// The script that "cmd.exe /c ..." runs, with cmd's handling of the quotes
// (/c ""C:\a b\x.bat"" gives C:\a b\x.bat); empty when there is none.
std::string cmd_script_path(const std::string &cmdline);

// ---- volumes ---------------------------------------------------------------------------

// The machine's volumes by key (sim/win32/volumes.cpp): each fixed drive (its
// letter), then each "volumes" entry whose key is not a single letter.
std::vector<std::string> machine_volumes();
// The key of the volume named "\\?\Volume{...}\" (prefix and final
// backslash optional); empty when no volume has that name.
std::string volume_by_name(const std::string &name);
// The device of the volume `key` ("\Device\HarddiskVolume3"): its
// "device", for a drive's volume without one its letter's "dos_devices"
// target; empty for neither.
std::string volume_device(const std::string &key);
// The key of the volume that `path` lies on: the one mounted at the longest
// folder that holds it, else its drive's letter; empty for neither. With
// mount_point, also where that volume is mounted ("C:\data\", "E:\").
std::string volume_of_path(const std::string &path, std::string *mount_point = nullptr);

// ---- open handles --------------------------------------------------------------------

// Whether a running process holds a file open on the volume `key` (the
// description's "open_handles"; sim/win32/open_handles.cpp).
bool volume_in_use(const std::string &key);

// ---- services ---------------------------------------------------------------------------

// SERVICE_RUNNING or SERVICE_STOPPED for a service that is not one of our
// processes (sim/win32/service_state.cpp).
DWORD service_state(const std::string &name);

// ---- process list ---------------------------------------------------------------------

// The process id of a handle from OpenProcess opened with PROCESS_DUP_HANDLE
// (or of GetCurrentProcess()); empty otherwise.
std::optional<DWORD> listed_process_pid(HANDLE h);
// The "NUL" device as CreateFile opens it; the handle shows in the system's
// handle list as a file of this process (sim/win32/ntdll.cpp).
HANDLE open_nul_device();
// Whether the listed process `pid` was ended (TerminateProcess, taskkill).
bool process_terminated(DWORD pid);
// TerminateProcess of a handle from OpenProcess; empty for other handles.
std::optional<BOOL> terminate_listed_process(HANDLE h, UINT code);

// ---- process identity ---------------------------------------------------------------

int process_bits();    // $SIM_PROCESS_BITS, 64 by default
bool machine_is_64();  // description os.arch != "x86"

// ---- named objects' security ----------------------------------------------------------

// The DACL of a caller's security attributes as JSON ({"dacl": [{"type",
// "mask", "sid"}]}, {"dacl": "null"}), or null without attributes.
json security_attributes_json(const SECURITY_ATTRIBUTES *sa);

}  // namespace sim

#define SIM_EXPORT(module, fn) \
  static sim::ExportRegistrar sim_export_##fn(module, #fn, reinterpret_cast<void *>(&fn))
