// Service control manager: services in the registry under
// HKLM\SYSTEM\CurrentControlSet\Services\<Name>, and the dispatcher side of a
// service process. The host starts a service process with SIM_SERVICE set (see
// sim/host/services.h) and delivers controls by writing
// <machine>/services/<name>.control and sending SIGUSR1 to the pid in
// <machine>/services/<name>.pid. As on Windows, the control handler runs on
// the thread that called StartServiceCtrlDispatcher, and the dispatcher
// returns once the service has reported SERVICE_STOPPED.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <windows.h>
#include <winsvc.h>

#include "sim/core/registry_store.h"
#include "sim/win32/sim_win32.h"

using namespace sim;

namespace {

const char *const kServicesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

struct ScmObject : Object {};
struct ServiceObject : Object {
  std::string name;
};

std::string service_key(const std::string &name) { return kServicesKey + name; }

std::string services_dir() {
  std::string d = machine_dir() + "/services";
  mkdir(d.c_str(), 0755);
  return d;
}

bool faulted(const char *point) {
  if (auto e = fault(point)) {
    set_error(*e);
    return true;
  }
  return false;
}

// The one service of this process (own-process services only).
struct Dispatcher {
  std::string name;
  LPHANDLER_FUNCTION handler = nullptr;
  std::atomic<bool> stopped{false};
  int wake[2] = {-1, -1};
};
Dispatcher g_dispatcher;

void wake_dispatcher() {
  if (g_dispatcher.wake[1] >= 0) {
    char c = 1;
    ssize_t r = write(g_dispatcher.wake[1], &c, 1);
    (void)r;
  }
}

void on_control_signal(int) {
  int saved = errno;
  wake_dispatcher();
  errno = saved;
}

void end_at_exit(int status, void *) {
  fflush(nullptr);
  _exit(status);
}

struct MainArgs {
  LPSERVICE_MAIN_FUNCTIONA proc;
  std::string name;
};

void *service_main_thread(void *p) {
  std::unique_ptr<MainArgs> a(static_cast<MainArgs *>(p));
  char *argv[] = {const_cast<char *>(a->name.c_str()), nullptr};
  a->proc(1, argv);
  return nullptr;
}

// The control code that the host left for this service, if any.
std::optional<DWORD> take_control(const std::string &base) {
  FileLock lock(base + ".lock");
  std::ifstream in(base + ".control");
  DWORD code = 0;
  if (!(in >> code)) return std::nullopt;
  in.close();
  unlink((base + ".control").c_str());
  return code;
}

}  // namespace

extern "C" {

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR machine, LPCSTR, DWORD) {
  if (machine && *machine) {
    set_error(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (faulted("scm.open")) return nullptr;
  return reinterpret_cast<SC_HANDLE>(add_handle(std::make_shared<ScmObject>()));
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE scm, LPCSTR name, LPCSTR display, DWORD, DWORD type, DWORD start,
                                DWORD error_control, LPCSTR binary, LPCSTR group, LPDWORD, LPCSTR, LPCSTR account,
                                LPCSTR) {
  if (!get<ScmObject>(reinterpret_cast<HANDLE>(scm))) {
    set_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name || !*name || !binary || !*binary) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (faulted("scm.create")) return nullptr;
  std::string dir = machine_dir(), key = service_key(name);
  if (reg::key_exists(dir, key)) {
    set_error(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  reg::create_key(dir, key);
  reg::set_dword(dir, key, "Type", type);
  reg::set_dword(dir, key, "Start", start);
  reg::set_dword(dir, key, "ErrorControl", error_control);
  reg::set_sz(dir, key, "ImagePath", to_utf8(from_ansi(binary)), true, REG_EXPAND_SZ);
  if (display) reg::set_sz(dir, key, "DisplayName", to_utf8(from_ansi(display)), true);
  if (group && *group) reg::set_sz(dir, key, "Group", to_utf8(from_ansi(group)), true);
  reg::set_sz(dir, key, "ObjectName", account && *account ? account : "LocalSystem", true);
  append_record("services", {{"op", "create"},
                             {"name", name},
                             {"display_name", display ? display : ""},
                             {"type", type},
                             {"start", start},
                             {"error_control", error_control},
                             {"image_path", to_utf8(from_ansi(binary))}});
  auto s = std::make_shared<ServiceObject>();
  s->name = name;
  set_error(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(add_handle(s));
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE scm, LPCSTR name, DWORD) {
  if (!get<ScmObject>(reinterpret_cast<HANDLE>(scm))) {
    set_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (faulted("scm.open_service")) return nullptr;
  if (!reg::key_exists(machine_dir(), service_key(name))) {
    set_error(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  auto s = std::make_shared<ServiceObject>();
  s->name = name;
  return reinterpret_cast<SC_HANDLE>(add_handle(s));
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS status) {
  auto s = get<ServiceObject>(reinterpret_cast<HANDLE>(h));
  if (!s || !status) {
    set_error(s ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (faulted("scm.query_status")) return FALSE;
  memset(status, 0, sizeof(*status));
  status->dwServiceType = 0x10;  // own process
  status->dwCurrentState = service_state(s->name);
  return TRUE;
}

BOOL WINAPI DeleteService(SC_HANDLE h) {
  auto s = get<ServiceObject>(reinterpret_cast<HANDLE>(h));
  if (!s) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (faulted("scm.delete")) return FALSE;
  std::string dir = machine_dir();
  if (!reg::key_exists(dir, service_key(s->name))) {
    set_error(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  reg::delete_tree(dir, service_key(s->name));
  append_record("services", {{"op", "delete"}, {"name", s->name}});
  return TRUE;
}

// Failure actions only; kept as the value FailureActions of the service's
// key (reset period, reboot message, command, count, actions offset, then
// the actions) and recorded as "failure_actions".
BOOL WINAPI ChangeServiceConfig2A(SC_HANDLE h, DWORD level, LPVOID info) {
  auto s = get<ServiceObject>(reinterpret_cast<HANDLE>(h));
  if (!s) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (level != SERVICE_CONFIG_FAILURE_ACTIONS || !info) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (faulted("scm.change_config2")) return FALSE;
  const SERVICE_FAILURE_ACTIONSA *fa = static_cast<const SERVICE_FAILURE_ACTIONSA *>(info);
  if (fa->cActions && !fa->lpsaActions) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<DWORD> words = {fa->dwResetPeriod, 0, 0, fa->cActions, fa->cActions ? 20u : 0u};
  json actions = json::array();
  for (DWORD i = 0; i < fa->cActions; ++i) {
    words.push_back(DWORD(fa->lpsaActions[i].Type));
    words.push_back(fa->lpsaActions[i].Delay);
    actions.push_back({{"type", DWORD(fa->lpsaActions[i].Type)}, {"delay_ms", fa->lpsaActions[i].Delay}});
  }
  std::vector<uint8_t> bytes;
  for (DWORD w : words)
    for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(w >> (8 * k)));
  reg::set_value(machine_dir(), service_key(s->name), "FailureActions", REG_BINARY, bytes);
  append_record("services", {{"op", "failure_actions"},
                             {"name", s->name},
                             {"reset_period_s", fa->dwResetPeriod},
                             {"actions", actions}});
  return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE h) {
  HANDLE hh = reinterpret_cast<HANDLE>(h);
  if (!get<ScmObject>(hh) && !get<ServiceObject>(hh)) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  remove_handle(hh);
  return TRUE;
}

BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA *table) {
  const char *env = getenv("SIM_SERVICE");
  if (!env || !*env) {
    // Not started by the service control manager: a console run.
    set_error(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (faulted("scm.dispatcher")) return FALSE;
  Dispatcher &d = g_dispatcher;
  d.name = table[0].lpServiceName;
  if (pipe2(d.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    set_error(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  struct sigaction sa {};
  sa.sa_handler = on_control_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);

  // The service's threads block the control signal, so that it reaches this
  // thread, which runs the handler.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t th;
  auto *args = new MainArgs{table[0].lpServiceProc, d.name};
  int rc = pthread_create(&th, nullptr, service_main_thread, args);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    delete args;
    set_error(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  pthread_detach(th);

  std::string base = services_dir() + "/" + lower(d.name);
  {
    FileLock lock(base + ".lock");
    std::ofstream(base + ".pid", std::ios::trunc) << getpid();
  }
  // Sleeps until the host's signal or the service's stop writes to the wake
  // pipe; both write after the state they announce, so none is missed.
  for (;;) {
    if (auto code = take_control(base)) {
      append_record("service_controls", {{"service", d.name}, {"control", *code}});
      if (d.handler) d.handler(*code);
    }
    if (d.stopped.load()) break;
    pollfd p{d.wake[0], POLLIN, 0};
    (void)poll(&p, 1, -1);
    char buf[64];
    while (read(d.wake[0], buf, sizeof(buf)) > 0) {
    }
  }
  {
    FileLock lock(base + ".lock");
    unlink((base + ".pid").c_str());
  }
  // The process usually returns from main now, while the service's threads
  // still run. Windows ends them before anything is torn down; here the
  // process ends before the static objects those threads use are destroyed.
  on_exit(end_at_exit, nullptr);
  return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler) {
  if (faulted("scm.register_handler")) return nullptr;
  if (!name || !handler || !iequals(name, g_dispatcher.name)) {
    set_error(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  g_dispatcher.handler = handler;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_dispatcher);
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status) {
  if (h != reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_dispatcher) || !status) {
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (faulted("scm.set_status")) return FALSE;
  json st = {{"service", g_dispatcher.name},
             {"type", status->dwServiceType},
             {"state", status->dwCurrentState},
             {"controls", status->dwControlsAccepted},
             {"exit_code", status->dwWin32ExitCode},
             {"service_exit_code", status->dwServiceSpecificExitCode}};
  write_json(services_dir() + "/" + lower(g_dispatcher.name) + ".status", st);
  append_record("service_status", st);
  if (status->dwCurrentState == SERVICE_STOPPED) {
    g_dispatcher.stopped = true;
    wake_dispatcher();
  }
  return TRUE;
}

}  // extern "C"
