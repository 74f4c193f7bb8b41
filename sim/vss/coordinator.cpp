// The VSS coordinator as a requester and a provider meet it: the backup
// components that vssapi.dll hands out, their asynchronous operations, the
// writers, and the software providers it loads through their class factory.
// Every call is traced (records "vss"); every step can be made to fail with
// a fault "vss.<step>".
#include <vsadmin.h>
#include <vsbackup.h>
#include <vsprov.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "sim/core/registry_store.h"
#include "sim/vss/com_runtime.h"
#include "sim/vss/vss_state.h"
#include "sim/win32/sim_win32.h"

using namespace sim;
using sim::vss::fault_hr;
using sim::vss::trace;

namespace {

// Each provider is a subkey named by its id. RegisterProvider writes its CLSID subkey and
// load_provider reads it.
const char *kProvidersKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VSS\\Providers";

// Reinterprets the HRESULT's bits as unsigned, so traces show failures as large positive numbers
// rather than negative ones.
unsigned long hr_bits(HRESULT hr) { return static_cast<unsigned long>(static_cast<uint32_t>(hr)); }

std::string volume_text(const WCHAR *v) { return v ? to_utf8(v) : std::string(); }

// Fills all 16 bytes with random bits from one generator seeded once. The mutex serialises
// callers, including operations running on worker threads.
GUID new_guid() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> g(mu);
  uint64_t a = rng(), b = rng();
  GUID id;
  memcpy(&id, &a, 8);
  memcpy(reinterpret_cast<char *>(&id) + 8, &b, 8);
  return id;
}

// Reference counting that records the object's end, and a release too many.
class Counted {
 public:
  // Every object starts with one reference, which belongs to whoever gets it from new. Creation is
  // traced under the object's name.
  explicit Counted(std::string name) : name_(std::move(name)) { trace({{"call", "Created"}, {"object", name_}}); }
  virtual ~Counted() = default;
  ULONG add_ref() { return ULONG(++refs_); }
  // A count below zero is only recorded as a com_errors entry, and 0 is returned. At zero the
  // object deletes itself, so the caller must not use it after that release.
  ULONG release() {
    long n = --refs_;
    if (n < 0) {
      if (in_machine()) append_record("com_errors", {{"error", "Release of a released " + name_}});
      return 0;
    }
    if (n == 0) {
      trace({{"call", "Released"}, {"object", name_}});
      delete this;
    }
    return ULONG(n);
  }
  const std::string &name() const { return name_; }

 private:
  std::string name_;
  std::atomic<long> refs_{1};
};

// One asynchronous operation: its work runs on a thread of its own.
class Async : public IVssAsync, public Counted {
 public:
  explicit Async(const std::string &op) : Counted("IVssAsync(" + op + ")"), op_(op) {}
  // Runs the work once the request itself has been traced.
  void start(std::function<HRESULT()> work) {
    // The worker captures this, so the Async must outlive the thread; the destructor's join
    // ensures that. Waiters are woken only after the status is stored under the mutex.
    worker_ = std::thread([this, work] {
      HRESULT hr = work();
      std::lock_guard<std::mutex> g(mu_);
      // Any success code becomes VSS_S_ASYNC_FINISHED. A failure is stored as the status itself,
      // and QueryStatus then reports it as the result.
      status_ = SUCCEEDED(hr) ? VSS_S_ASYNC_FINISHED : hr;
      cv_.notify_all();
    });
  }
  // The last Release blocks until the work has returned.
  ~Async() override {
    if (worker_.joinable()) worker_.join();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IVssAsync) return E_NOINTERFACE;
    add_ref();
    *ppv = static_cast<IVssAsync *>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  // The work is not stopped; the operation only reports itself finished.
  HRESULT STDMETHODCALLTYPE Cancel() override { return VSS_S_ASYNC_FINISHED; }
  // Succeeds once the operation ended, whatever its outcome.
  HRESULT STDMETHODCALLTYPE Wait(DWORD ms) override {
    // An injected fault skips the wait altogether. A finite ms waits for the duration real_ns_for
    // gives, and ends with HRESULT_FROM_WIN32(WAIT_TIMEOUT) if the work is still pending.
    HRESULT hr = fault_hr("vss.Wait");
    if (SUCCEEDED(hr)) {
      std::unique_lock<std::mutex> g(mu_);
      auto done = [this] { return status_ != VSS_S_ASYNC_PENDING; };
      if (ms == INFINITE) cv_.wait(g, done);
      else if (!cv_.wait_for(g, std::chrono::nanoseconds(real_ns_for(ms)), done)) hr = HRESULT_FROM_WIN32(WAIT_TIMEOUT);
    }
    trace({{"call", "Wait"}, {"operation", op_}, {"hr", hr_bits(hr)}});
    return hr;
  }
  // The status is read under the mutex and traced even when a fault is injected. In that case
  // *result is left untouched.
  HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT *result, INT *) override {
    HRESULT hr = fault_hr("vss.QueryStatus");
    HRESULT status;
    {
      std::lock_guard<std::mutex> g(mu_);
      status = status_;
    }
    if (SUCCEEDED(hr) && result) *result = status;
    trace({{"call", "QueryStatus"}, {"operation", op_}, {"hr", hr_bits(hr)}, {"status", hr_bits(status)}});
    // A null result is reported as E_POINTER, but only after the call has been traced.
    return result ? hr : E_POINTER;
  }

 private:
  std::string op_;
  std::mutex mu_;
  std::condition_variable cv_;
  HRESULT status_ = VSS_S_ASYNC_PENDING;
  std::thread worker_;
};

// A provider loaded for a snapshot set.
struct LoadedProvider {
  VSS_ID id{};
  // Freed by unload only when DllCanUnloadNow returns S_OK.
  HMODULE module = nullptr;
  IVssSoftwareSnapshotProvider *software = nullptr;
  // Obtained by QueryInterface on software. Both interfaces are released in unload.
  IVssProviderCreateSnapshotSet *create = nullptr;
};

struct SetVolume {
  std::wstring name;
  VSS_ID snapshot_id;
  // Points into providers_, whose unique_ptr entries keep the address stable as that vector grows.
  LoadedProvider *provider;
};

std::vector<std::string> writer_names() {
  json d = description();
  // Falls back to a single "System Writer" when the description has no vss section or no writers
  // list in it.
  json w = d.contains("vss") ? d["vss"].value("writers", json::array({"System Writer"})) : json::array({"System Writer"});
  std::vector<std::string> out;
  for (auto &n : w) out.push_back(n.get<std::string>());
  return out;
}

void writers(const char *event) {
  for (auto &w : writer_names()) trace({{"call", std::string("writers.") + event}, {"writer", w}});
}

class BackupComponents : public IVssBackupComponents, public Counted {
 public:
  BackupComponents() : Counted("IVssBackupComponents") {}
  // Taking op_mu_ makes teardown wait for any operation currently holding the lock before
  // snapshots are deleted and providers unloaded.
  ~BackupComponents() override {
    std::lock_guard<std::mutex> g(op_mu_);
    release_set();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IVssBackupComponents) return E_NOINTERFACE;
    add_ref();
    *ppv = static_cast<IVssBackupComponents *>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }

  HRESULT STDMETHODCALLTYPE InitializeForBackup(BSTR xml) override {
    HRESULT hr = call("InitializeForBackup");
    // Accepted only once. Any non-null XML document is rejected, so only the null form, a fresh
    // backup, succeeds.
    if (SUCCEEDED(hr) && initialized_) hr = VSS_E_BAD_STATE;
    if (SUCCEEDED(hr) && xml) hr = VSS_E_INVALID_XML_DOCUMENT;
    if (SUCCEEDED(hr)) initialized_ = true;
    return done("InitializeForBackup", hr);
  }
  HRESULT STDMETHODCALLTYPE SetBackupState(boolean select, boolean bootable, VSS_BACKUP_TYPE type,
                                           boolean partial) override {
    HRESULT hr = call("SetBackupState");
    // Nothing is stored; the arguments are only validated against initialisation and traced.
    if (SUCCEEDED(hr) && !initialized_) hr = VSS_E_BAD_STATE;
    return done("SetBackupState", hr,
                {{"select_components", bool(select)},
                 {"bootable_system_state", bool(bootable)},
                 {"type", int(type)},
                 {"partial_files", bool(partial)}});
  }
  HRESULT STDMETHODCALLTYPE GatherWriterMetadata(IVssAsync **out) override {
    HRESULT hr = out ? call("GatherWriterMetadata") : E_INVALIDARG;
    if (SUCCEEDED(hr) && !initialized_) hr = VSS_E_BAD_STATE;
    return begin_async("GatherWriterMetadata", hr, out, [this] {
      writers("GatherMetadata");
      HRESULT r = fault_hr("vss.GatherWriterMetadata.operation");
      if (SUCCEEDED(r)) metadata_ = true;
      return r;
    });
  }
  // Neither traced nor faultable. The count stays 0 until a GatherWriterMetadata operation has
  // succeeded, and returns to 0 after FreeWriterMetadata.
  HRESULT STDMETHODCALLTYPE GetWriterMetadataCount(UINT *count) override {
    if (!count) return E_INVALIDARG;
    *count = metadata_ ? UINT(writer_names().size()) : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FreeWriterMetadata() override {
    HRESULT hr = call("FreeWriterMetadata");
    if (SUCCEEDED(hr)) metadata_ = false;
    return done("FreeWriterMetadata", hr);
  }
  HRESULT STDMETHODCALLTYPE SetContext(LONG context) override {
    HRESULT hr = call("SetContext");
    // Allowed only before StartSnapshotSet. The stored context is passed to each provider as it
    // loads and to every BeginPrepareSnapshot.
    if (SUCCEEDED(hr) && set_started_) hr = VSS_E_BAD_STATE;
    if (SUCCEEDED(hr)) context_ = context;
    return done("SetContext", hr, {{"context", context}});
  }
  HRESULT STDMETHODCALLTYPE StartSnapshotSet(VSS_ID *set_id) override {
    HRESULT hr = set_id ? call("StartSnapshotSet") : E_INVALIDARG;
    // A second StartSnapshotSet gets VSS_E_SNAPSHOT_SET_IN_PROGRESS. A call before
    // InitializeForBackup gets VSS_E_BAD_STATE.
    if (SUCCEEDED(hr) && (!initialized_ || set_started_)) hr = set_started_ ? VSS_E_SNAPSHOT_SET_IN_PROGRESS : VSS_E_BAD_STATE;
    if (SUCCEEDED(hr)) {
      set_id_ = new_guid();
      *set_id = set_id_;
      set_started_ = true;
    }
    return done("StartSnapshotSet", hr);
  }
  HRESULT STDMETHODCALLTYPE AddToSnapshotSet(VSS_PWSZ volume, VSS_ID provider_id, VSS_ID *snapshot_id) override {
    HRESULT hr = volume ? call("AddToSnapshotSet") : E_INVALIDARG;
    if (SUCCEEDED(hr) && !set_started_) hr = VSS_E_BAD_STATE;
    if (SUCCEEDED(hr)) {
      // Remote drives are unsupported, and paths with no root are reported as not found. Only then
      // is the provider loaded.
      UINT type = GetDriveTypeW(volume);
      if (type == DRIVE_REMOTE) hr = VSS_E_VOLUME_NOT_SUPPORTED;
      else if (type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) hr = VSS_E_OBJECT_NOT_FOUND;
    }
    LoadedProvider *p = nullptr;
    if (SUCCEEDED(hr)) hr = load_provider(provider_id, &p);
    if (SUCCEEDED(hr)) {
      BOOL supported = FALSE;
      HRESULT r = p->software->IsVolumeSupported(volume, &supported);
      trace({{"call", "provider.IsVolumeSupported"}, {"volume", volume_text(volume)}, {"hr", hr_bits(r)}});
      // A failing call and a FALSE answer give the same error. The provider stays loaded in
      // providers_ either way.
      if (FAILED(r) || !supported) hr = VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER;
    }
    if (SUCCEEDED(hr)) {
      // Volumes are not checked for duplicates, so adding the same volume twice makes two entries
      // with distinct snapshot ids.
      SetVolume v{volume, new_guid(), p};
      volumes_.push_back(v);
      if (snapshot_id) *snapshot_id = v.snapshot_id;
    }
    return done("AddToSnapshotSet", hr, {{"volume", volume_text(volume)}, {"provider", guid_string(provider_id)}});
  }
  HRESULT STDMETHODCALLTYPE PrepareForBackup(IVssAsync **out) override {
    HRESULT hr = out ? call("PrepareForBackup") : E_INVALIDARG;
    if (SUCCEEDED(hr) && !set_started_) hr = VSS_E_BAD_STATE;
    return begin_async("PrepareForBackup", hr, out, [this] {
      writers("PrepareForBackup");
      HRESULT r = fault_hr("vss.PrepareForBackup.operation");
      // prepared_ is set only by the operation's work, so DoSnapshotSet fails with VSS_E_BAD_STATE
      // until that work has succeeded.
      if (SUCCEEDED(r)) prepared_ = true;
      return r;
    });
  }
  HRESULT STDMETHODCALLTYPE DoSnapshotSet(IVssAsync **out) override {
    HRESULT hr = out ? call("DoSnapshotSet") : E_INVALIDARG;
    // A second DoSnapshotSet after a successful one also fails here, because snapshot_done_ is
    // true.
    if (SUCCEEDED(hr) && (!prepared_ || volumes_.empty() || snapshot_done_)) hr = VSS_E_BAD_STATE;
    return begin_async("DoSnapshotSet", hr, out, [this] {
      HRESULT r = fault_hr("vss.DoSnapshotSet.operation");
      return FAILED(r) ? r : create_snapshot_set();
    });
  }
  HRESULT STDMETHODCALLTYPE AbortBackup() override {
    HRESULT hr = call("AbortBackup");
    // The lock is taken even when the fault check failed.
    std::lock_guard<std::mutex> g(op_mu_);  // after the operation that still runs
    // aborted_ makes a repeated abort a no-op. Providers are told to abort only if
    // BeginPrepareSnapshot was reached and the set was not completed.
    if (SUCCEEDED(hr) && set_started_ && !aborted_) {
      if (begun_ && !snapshot_done_) abort_providers();
      aborted_ = true;
    }
    return done("AbortBackup", hr);
  }
  HRESULT STDMETHODCALLTYPE BackupComplete(IVssAsync **out) override {
    HRESULT hr = out ? call("BackupComplete") : E_INVALIDARG;
    // No state is checked; the operation only notifies the writers.
    return begin_async("BackupComplete", hr, out, [] {
      writers("BackupComplete");
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetSnapshotProperties(VSS_ID id, VSS_SNAPSHOT_PROP *prop) override {
    HRESULT hr = prop ? call("GetSnapshotProperties") : E_INVALIDARG;
    if (SUCCEEDED(hr)) {
      hr = VSS_E_OBJECT_NOT_FOUND;
      // Only once the set exists. With duplicate ids the last matching volume's provider answers.
      for (auto &v : volumes_)
        if (v.snapshot_id == id && snapshot_done_) hr = v.provider->software->GetSnapshotProperties(id, prop);
    }
    return done("GetSnapshotProperties", hr);
  }

 private:
  HRESULT call(const char *name) { return fault_hr((std::string("vss.") + name).c_str()); }
  // An operation of the components: traced, then run on its own thread, one
  // at a time.
  HRESULT begin_async(const char *name, HRESULT hr, IVssAsync **out, std::function<HRESULT()> work) {
    // The caller receives the Async's single reference. The request is traced before the worker
    // starts, so its record precedes every record the work writes.
    Async *a = SUCCEEDED(hr) ? new Async(name) : nullptr;
    if (a) *out = a;
    done(name, hr);
    if (a) a->start([this, work] {
      // op_mu_ runs operations one at a time, and makes AbortBackup and the destructor wait for a
      // running one.
      std::lock_guard<std::mutex> g(op_mu_);
      return work();
    });
    return hr;
  }
  HRESULT done(const char *name, HRESULT hr, json extra = json::object()) {
    extra["call"] = name;
    extra["hr"] = hr_bits(hr);
    trace(extra);
    return hr;
  }

  HRESULT load_provider(const VSS_ID &id, LoadedProvider **out) {
    // Providers are cached by id, so each is loaded once per set, however many volumes name it.
    for (auto &p : providers_)
      if (p->id == id) {
        *out = p.get();
        return S_OK;
      }
    std::string key = std::string(kProvidersKey) + "\\" + guid_string(id);
    auto clsid_text = reg::get_sz(machine_dir(), key + "\\CLSID", "");
    GUID clsid{};
    // A missing CLSID subkey and an unparseable value are both reported as not registered.
    if (!clsid_text || !parse_guid(*clsid_text, &clsid)) {
      trace({{"call", "provider.load"}, {"provider", guid_string(id)}, {"hr", hr_bits(VSS_E_PROVIDER_NOT_REGISTERED)}});
      return VSS_E_PROVIDER_NOT_REGISTERED;
    }
    auto p = std::make_unique<LoadedProvider>();
    p->id = id;
    HRESULT hr = fault_hr("vss.provider.load");
    if (SUCCEEDED(hr))
      hr = vss::create_inproc(clsid, IID_IVssSoftwareSnapshotProvider, reinterpret_cast<void **>(&p->software),
                              &p->module);
    if (SUCCEEDED(hr)) {
      hr = p->software->QueryInterface(IID_IVssProviderCreateSnapshotSet, reinterpret_cast<void **>(&p->create));
      // The provider is discarded after this, so its software interface and module are released
      // now.
      if (FAILED(hr)) unload(p.get());
    }
    trace({{"call", "provider.load"}, {"provider", guid_string(id)}, {"hr", hr_bits(hr)}});
    // The trace keeps the real HRESULT, but the caller always sees
    // VSS_E_UNEXPECTED_PROVIDER_ERROR.
    if (FAILED(hr)) return VSS_E_UNEXPECTED_PROVIDER_ERROR;
    // The result is only traced; a failing SetContext still leaves the provider loaded.
    HRESULT r = p->software->SetContext(context_);
    trace({{"call", "provider.SetContext"}, {"context", context_}, {"hr", hr_bits(r)}});
    *out = p.get();
    providers_.push_back(std::move(p));
    return S_OK;
  }

  void unload(LoadedProvider *p) {
    if (p->create) trace({{"call", "provider.Release"}, {"refs", p->create->Release()}});
    if (p->software) trace({{"call", "provider.Release"}, {"refs", p->software->Release()}});
    // Nulling the pointers makes a second unload release nothing.
    p->create = nullptr;
    p->software = nullptr;
    if (!p->module) return;
    typedef HRESULT (*can_unload_fn)(void);
    auto can = reinterpret_cast<can_unload_fn>(reinterpret_cast<void *>(GetProcAddress(p->module, "DllCanUnloadNow")));
    // A module without DllCanUnloadNow is treated as S_FALSE and stays loaded.
    HRESULT hr = can ? can() : S_FALSE;
    trace({{"call", "provider.DllCanUnloadNow"}, {"hr", hr_bits(hr)}});
    // A module that still has objects or locks stays loaded, as COM leaves it.
    if (hr == S_OK) FreeLibrary(p->module);
    p->module = nullptr;
  }

  // A provider step of the set, once per provider, traced.
  HRESULT each_provider(const char *step, const std::function<HRESULT(LoadedProvider *)> &fn) {
    // The fault is checked once, before any provider is called. The loop then stops at the first
    // provider that fails, so later providers are never called for that step.
    HRESULT hr = fault_hr((std::string("vss.") + step).c_str());
    if (FAILED(hr)) {
      trace({{"call", std::string("provider.") + step}, {"hr", hr_bits(hr)}, {"injected", true}});
      return hr;
    }
    for (auto &p : providers_) {
      hr = fn(p.get());
      trace({{"call", std::string("provider.") + step}, {"hr", hr_bits(hr)}});
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // A faultable step of the machine itself, traced under its own record name rather than the step
  // name.
  HRESULT machine_step(const char *step, const char *record) {
    HRESULT hr = fault_hr((std::string("vss.") + step).c_str());
    trace({{"call", record}, {"hr", hr_bits(hr)}});
    return hr;
  }

  void set_state(bool frozen, bool held, const char *phase) {
    frozen_ = frozen;
    held_ = held;
    // Also written to the shared state file, so other processes can see, for example, that writers
    // are frozen.
    vss::set_writer_state({frozen, held, phase});
  }

  void abort_providers() {
    for (auto &p : providers_) {
      // Results are traced but not acted on.
      HRESULT r = p->create->AbortSnapshots(set_id_);
      trace({{"call", "provider.AbortSnapshots"}, {"hr", hr_bits(r)}});
    }
  }

  // The documented order of a snapshot set. A failure undoes what is held:
  // writes released, writers thawed, providers told to abort.
  HRESULT create_snapshot_set() {
    // frozen_ is true only between Freeze and Thaw, and held_ only between Hold and Release. For
    // example, a failure at CommitSnapshots traces writes.Release, thaws the writers, records
    // "aborted" and aborts the providers.
    HRESULT hr = run_snapshot_steps();
    if (FAILED(hr)) {
      if (held_) trace({{"call", "writes.Release"}});
      if (frozen_) writers("Thaw");
      set_state(false, false, "aborted");
      if (begun_) abort_providers();
      aborted_ = true;
    }
    return hr;
  }

  HRESULT run_snapshot_steps() {
    HRESULT hr;
    writers("PrepareForSnapshot");
    if (FAILED(hr = machine_step("PrepareForSnapshot", "writers.PrepareForSnapshot.done"))) return hr;
    // Set only after PrepareForSnapshot succeeds, so a failure at that first step aborts no
    // provider.
    begun_ = true;
    for (auto &v : volumes_) {
      // Each volume's call is faultable separately. The first failure stops the loop, leaving
      // later volumes unprepared.
      hr = fault_hr("vss.BeginPrepareSnapshot");
      if (SUCCEEDED(hr))
        hr = v.provider->software->BeginPrepareSnapshot(set_id_, v.snapshot_id, const_cast<VSS_PWSZ>(v.name.c_str()),
                                                          context_);
      trace({{"call", "provider.BeginPrepareSnapshot"}, {"volume", to_utf8(v.name)}, {"hr", hr_bits(hr)}});
      if (FAILED(hr)) return hr;
    }
    if (FAILED(hr = each_provider("EndPrepareSnapshots", [&](LoadedProvider *p) {
          return p->create->EndPrepareSnapshots(set_id_);
        })))
      return hr;
    writers("Freeze");
    if (FAILED(hr = machine_step("Freeze", "writers.Freeze.done"))) return hr;
    set_state(true, false, "frozen");
    if (FAILED(hr = each_provider("PreCommitSnapshots", [&](LoadedProvider *p) {
          return p->create->PreCommitSnapshots(set_id_);
        })))
      return hr;
    if (FAILED(hr = machine_step("Hold", "writes.Hold"))) return hr;
    set_state(true, true, "commit");
    if (FAILED(hr = each_provider("CommitSnapshots", [&](LoadedProvider *p) {
          return p->create->CommitSnapshots(set_id_);
        })))
      return hr;
    if (FAILED(hr = machine_step("Release", "writes.Release"))) return hr;
    set_state(true, false, "released");
    if (FAILED(hr = each_provider("PostCommitSnapshots", [&](LoadedProvider *p) {
          // The count passed is the number of volumes in the set, not the number of providers.
          return p->create->PostCommitSnapshots(set_id_, LONG(volumes_.size()));
        })))
      return hr;
    writers("Thaw");
    if (FAILED(hr = machine_step("Thaw", "writers.Thaw.done"))) return hr;
    set_state(false, false, "thawed");
    if (FAILED(hr = each_provider("PreFinalCommitSnapshots", [&](LoadedProvider *p) {
          return p->create->PreFinalCommitSnapshots(set_id_);
        })))
      return hr;
    if (FAILED(hr = each_provider("PostFinalCommitSnapshots", [&](LoadedProvider *p) {
          return p->create->PostFinalCommitSnapshots(set_id_);
        })))
      return hr;
    for (auto &v : volumes_) {
      VSS_SNAPSHOT_PROP prop;
      memset(&prop, 0, sizeof(prop));
      hr = fault_hr("vss.GetSnapshotProperties");
      // Each volume's properties are fetched once to check the provider can answer, traced with
      // the original volume, then freed.
      if (SUCCEEDED(hr)) hr = v.provider->software->GetSnapshotProperties(v.snapshot_id, &prop);
      trace({{"call", "provider.GetSnapshotProperties"},
             {"volume", to_utf8(v.name)},
             {"hr", hr_bits(hr)},
             {"original_volume", prop.m_pwszOriginalVolumeName ? to_utf8(prop.m_pwszOriginalVolumeName) : ""}});
      if (FAILED(hr)) return hr;
      // As VSS does with what a provider hands back.
      VssFreeSnapshotProperties(&prop);
    }
    // Enables GetSnapshotProperties and the deletion in release_set.
    snapshot_done_ = true;
    set_state(false, false, "created");
    return S_OK;
  }

  // In the backup context the set goes with the backup components.
  void release_set() {
    if (snapshot_done_) {
      for (auto &p : providers_) {
        // Starts at -1, so a provider that never writes the count is traced as -1.
        LONG deleted = -1;
        VSS_ID nondeleted{};
        HRESULT r = p->software->DeleteSnapshots(set_id_, VSS_OBJECT_SNAPSHOT_SET, TRUE, &deleted, &nondeleted);
        trace({{"call", "provider.DeleteSnapshots"}, {"hr", hr_bits(r)}, {"deleted", deleted}});
      }
    }
    // Providers are unloaded even when no snapshot was created.
    for (auto &p : providers_) unload(p.get());
    providers_.clear();
  }

  // Flags advance roughly in call order: initialised, metadata gathered, set started, prepared,
  // providers begun, set created or aborted.
  bool initialized_ = false, metadata_ = false, set_started_ = false, prepared_ = false;
  bool begun_ = false, snapshot_done_ = false, aborted_ = false, frozen_ = false, held_ = false;
  LONG context_ = VSS_CTX_BACKUP;
  VSS_ID set_id_{};
  std::vector<SetVolume> volumes_;
  std::vector<std::unique_ptr<LoadedProvider>> providers_;
  std::mutex op_mu_;  // held by a running operation
};

// ---- provider registration (IVssAdmin) ----

class Admin : public IVssAdmin, public Counted {
 public:
  Admin() : Counted("IVssAdmin") {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IVssAdmin) return E_NOINTERFACE;
    add_ref();
    *ppv = static_cast<IVssAdmin *>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE RegisterProvider(VSS_ID id, CLSID clsid, VSS_PWSZ name, VSS_PROVIDER_TYPE type,
                                             VSS_PWSZ version, VSS_ID version_id) override {
    std::string dir = machine_dir(), key = std::string(kProvidersKey) + "\\" + guid_string(id);
    HRESULT hr = fault_hr("vss.RegisterProvider");
    // An id with an existing key is refused, so registering twice fails without overwriting
    // anything.
    if (SUCCEEDED(hr) && reg::key_exists(dir, key)) hr = VSS_E_PROVIDER_ALREADY_REGISTERED;
    if (SUCCEEDED(hr)) {
      reg::set_sz(dir, key, "", volume_text(name), true);
      reg::set_dword(dir, key, "Type", DWORD(type));
      reg::set_sz(dir, key, "Version", volume_text(version), true);
      reg::set_sz(dir, key, "VersionId", guid_string(version_id), true);
      // This CLSID subkey is what load_provider reads to create the provider.
      reg::set_sz(dir, key + "\\CLSID", "", guid_string(clsid), true);
    }
    trace({{"call", "IVssAdmin.RegisterProvider"}, {"provider", guid_string(id)}, {"hr", hr_bits(hr)}});
    return hr;
  }
  HRESULT STDMETHODCALLTYPE UnregisterProvider(VSS_ID id) override {
    std::string dir = machine_dir(), key = std::string(kProvidersKey) + "\\" + guid_string(id);
    HRESULT hr = fault_hr("vss.UnregisterProvider");
    if (SUCCEEDED(hr) && !reg::key_exists(dir, key)) hr = VSS_E_PROVIDER_NOT_REGISTERED;
    // The whole subtree, including the CLSID subkey, is removed.
    if (SUCCEEDED(hr)) reg::delete_tree(dir, key);
    trace({{"call", "IVssAdmin.UnregisterProvider"}, {"provider", guid_string(id)}, {"hr", hr_bits(hr)}});
    return hr;
  }
  HRESULT STDMETHODCALLTYPE QueryProviders(IVssEnumObject **out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  // Does nothing and reports success.
  HRESULT STDMETHODCALLTYPE AbortAllSnapshotsInProgress() override { return S_OK; }
};

}  // namespace

namespace sim::vss {

HRESULT create_vss_admin(REFIID riid, void **ppv) {
  if (HRESULT hr = fault_hr("vss.coordinator")) return hr;
  // A description that sets vss/available to false makes the coordinator look unregistered.
  if (description().value("/vss/available"_json_pointer, true) == false) return REGDB_E_CLASSNOTREG;
  Admin *a = new Admin();
  HRESULT hr = a->QueryInterface(riid, ppv);
  // QueryInterface took its own reference, so dropping the initial one deletes the object when the
  // interface was refused.
  a->Release();
  return hr;
}

}  // namespace sim::vss

extern "C" {

HRESULT STDAPICALLTYPE CreateVssBackupComponentsInternal(IVssBackupComponents **out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  HRESULT hr = fault_hr("vss.CreateVssBackupComponents");
  // The caller receives the object's only reference.
  if (SUCCEEDED(hr)) *out = new BackupComponents();
  trace({{"call", "CreateVssBackupComponents"}, {"hr", hr_bits(hr)}});
  return hr;
}

void WINAPI VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP *p) {
  if (!p) return;
  for (VSS_PWSZ *s : {&p->m_pwszSnapshotDeviceObject, &p->m_pwszOriginalVolumeName, &p->m_pwszOriginatingMachine,
                      &p->m_pwszServiceMachine, &p->m_pwszExposedName, &p->m_pwszExposedPath}) {
    // Only these six strings are freed and nulled, so a second call frees nothing; the other
    // fields are left as they are.
    CoTaskMemFree(*s);
    *s = nullptr;
  }
}

}  // extern "C"

// The current export, and the decorated names of older systems' x64 and x86
// builds, all one function here.
SIM_EXPORT("vssapi.dll", CreateVssBackupComponentsInternal);
// Both decorated names resolve to the same function as the plain export.
static sim::ExportRegistrar vss_decorated_x64("vssapi.dll",
                                              "?CreateVssBackupComponents@@YAJPEAPEAVIVssBackupComponents@@@Z",
                                              reinterpret_cast<void *>(&CreateVssBackupComponentsInternal));
static sim::ExportRegistrar vss_decorated_x86("vssapi.dll",
                                              "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z",
                                              reinterpret_cast<void *>(&CreateVssBackupComponentsInternal));
SIM_EXPORT("vssapi.dll", VssFreeSnapshotProperties);
