// The enumerator over the provider's records, and CProvider::Query.
#include <windows.h>

#include <objbase.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "common/event_log/event_log.h"
#include "snapshot/provider/com_module.h"
#include "snapshot/provider/function_tracer.h"
#include "snapshot/provider/provider.h"
#include "snapshot/provider/snapshot_records.h"

// Hands VSS an IVssEnumObject over a vector of snapshot records that the provider keeps, and
// builds those records in CProvider::Query. Query appends a fresh record to both m_snapshotList
// and m_coll, then calls create_snapshot_enum, which goes through new_enum to make a
// CComEnumOnSTLRPC that points at m_coll and holds a reference to the provider. The enumerator
// reads the vector through a pointer and an index, so records appended by later Query calls show
// up in enumerators already handed out. Clone shares that vector and owner and starts at the same
// index.
#define INFO(...) EventLogPrint(EVENTLOG_INFORMATION_TYPE, __VA_ARGS__)

namespace {

// Addresses are reported by their low 32 bits, as the event texts show them.
unsigned int addr(const void *p) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p)); }

// The state and the four enumeration methods. Records are handed out as deep
// copies: the receiver frees their strings.
class CVssEnumObject : public IVssEnumObject {
 public:
  // The new owner is referenced before the old one is released, so passing the current owner again
  // never drops its count to zero in between.
  HRESULT Init(IUnknown *owner, std::vector<VSS_OBJECT_PROP> *collection) {
    INFO(L"Enum init (%x)", addr(owner));
    if (owner) owner->AddRef();
    if (m_owner) m_owner->Release();
    m_owner = owner;
    m_collection = collection;
    m_position = 0;
    return S_OK;
  }

  // Copies up to celt records from m_position on. With 3 records and m_position 1, celt 5 copies
  // two, leaves m_position at 3, sets *pceltFetched to 2 and returns S_FALSE.
  STDMETHODIMP Next(ULONG celt, VSS_OBJECT_PROP *rgelt, ULONG *pceltFetched) override {
    INFO(L"Next begin celt (%d)", int(celt));
    if (!rgelt || (celt > 1 && !pceltFetched)) return E_POINTER;
    if (pceltFetched) *pceltFetched = 0;
    if (!m_collection) return E_FAIL;
    INFO(L"Next rgelt %x ", addr(rgelt));
    ULONG n = 0;
    HRESULT hr = S_OK;
    while (SUCCEEDED(hr) && m_position < m_collection->size() && n < celt) {
      hr = copy_object_prop(&rgelt[n], &(*m_collection)[m_position]);
      INFO(L"Next copy (%x)", static_cast<unsigned int>(hr));
      // A failed copy frees every record already copied in this call, so the caller receives none
      // and *pceltFetched stays 0.
      if (FAILED(hr)) {
        for (ULONG i = 0; i < n; ++i) free_object_prop(&rgelt[i]);
        n = 0;
      } else {
        ++m_position;
        ++n;
      }
    }
    if (SUCCEEDED(hr)) {
      if (pceltFetched) *pceltFetched = n;
      if (n < celt) hr = S_FALSE;
    }
    INFO(L"Next end (%x) (%x)", static_cast<unsigned int>(hr), addr(rgelt));
    return hr;
  }

  STDMETHODIMP Skip(ULONG celt) override {
    INFO(L"Skip begin");
    HRESULT hr = S_OK;
    // Returns S_FALSE when the end comes before celt steps, or at once when there is no
    // collection; celt 0 returns S_OK.
    for (ULONG i = 0; i < celt; ++i) {
      if (!m_collection || m_position >= m_collection->size()) {
        hr = S_FALSE;
        break;
      }
      ++m_position;
    }
    INFO(L"Skip end");
    return hr;
  }

  STDMETHODIMP Reset() override {
    if (!m_collection) return E_FAIL;
    m_position = 0;
    return S_OK;
  }

  STDMETHODIMP Clone(IVssEnumObject **ppenum) override;

 protected:
  IUnknown *m_owner = NULL;
  std::vector<VSS_OBJECT_PROP> *m_collection = NULL;
  size_t m_position = 0;  // an index: it stays valid when the vector grows
};

class CComEnumOnSTLRPC : public CVssEnumObject {
 public:
  CComEnumOnSTLRPC() {
    INFO(L"Enum Construction");
    _Module.Lock();
  }
  virtual ~CComEnumOnSTLRPC() {
    INFO(L"Enum DeConstruction");
    // Drops the owner reference taken in Init; the Unlock pairs with the Lock in the constructor.
    if (m_owner) m_owner->Release();
    _Module.Unlock();
  }
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    static const com_interface_entry map[] = {
        {&IID_IVssEnumObject, [](void *o) -> IUnknown * { return static_cast<CComEnumOnSTLRPC *>(o); }},
    };
    return com_query_interface(this, map, 1, riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override { return com_release(this, &refs_); }
  void set_position(size_t position) { m_position = position; }

 private:
  volatile LONG refs_ = 0;
};

// A new enumerator at `position`, its one reference in *out.
HRESULT new_enum(IUnknown *owner, std::vector<VSS_OBJECT_PROP> *collection, size_t position, IVssEnumObject **out) {
  // The constructor leaves the count at 0; the AddRef keeps the object alive across Init and
  // QueryInterface, and the Release afterwards gives back that temporary hold.
  CComEnumOnSTLRPC *e = new (std::nothrow) CComEnumOnSTLRPC();
  if (!e) return E_OUTOFMEMORY;
  e->AddRef();
  e->Init(owner, collection);
  e->set_position(position);
  HRESULT hr = e->QueryInterface(IID_IVssEnumObject, reinterpret_cast<void **>(out));
  e->Release();
  return hr;
}

HRESULT CVssEnumObject::Clone(IVssEnumObject **ppenum) {
  INFO(L"Clone begin");
  HRESULT hr = E_POINTER;
  if (ppenum) {
    *ppenum = NULL;
    // The clone shares the owner and the vector and starts at this enumerator's index; from then
    // on the two move independently.
    hr = new_enum(m_owner, m_collection, m_position, ppenum);
  }
  INFO(L"Clone end;");
  return hr;
}

}  // namespace

HRESULT create_snapshot_enum(IUnknown *owner, std::vector<VSS_OBJECT_PROP> *collection, IVssEnumObject **out) {
  *out = NULL;
  return new_enum(owner, collection, 0, out);
}

// Every call adds one snapshot record of the volume last prepared and
// enumerates all records that Query has added on this object.
HRESULT CProvider::Query(VSS_ID, VSS_OBJECT_TYPE eQueriedObjectType, VSS_OBJECT_TYPE eReturnedObjectsType,
                         IVssEnumObject **ppEnum) {
  CFunctionTracer ft(L"CProvider::Query");
  if (!ppEnum) return E_POINTER;
  *ppEnum = NULL;
  // rec only borrows its strings; the records that are stored are the deep copies made below, and
  // rec itself is never freed.
  VSS_OBJECT_PROP rec;
  memset(&rec, 0, sizeof(rec));
  rec.Type = VSS_OBJECT_SNAPSHOT;
  VSS_SNAPSHOT_PROP &s = rec.Obj.Snap;
  s.m_SnapshotId = m_snapshotId;
  s.m_SnapshotSetId = m_snapshotSetId;
  s.m_lSnapshotsCount = 1;
  // Before any BeginPrepareSnapshot m_volumeName is NULL, and the record then names the empty
  // string.
  s.m_pwszSnapshotDeviceObject = const_cast<VSS_PWSZ>(m_volumeName ? m_volumeName : L"");
  s.m_pwszOriginalVolumeName = s.m_pwszSnapshotDeviceObject;
  s.m_pwszOriginatingMachine = const_cast<VSS_PWSZ>(L"dsdfsdf");
  s.m_pwszServiceMachine = const_cast<VSS_PWSZ>(L"dsfsdf");
  s.m_ProviderId = kSnapsourceProviderId;
  s.m_lSnapshotAttributes = m_context;
  s.m_tsCreationTimestamp = VSS_TIMESTAMP(GetTickCount());
  s.m_eStatus = VSS_SS_CREATED;
  m_state = VSS_SS_CREATED;
  // Each list keeps its own copy of the strings.
  VSS_OBJECT_PROP for_list, for_coll;
  HRESULT hr = copy_object_prop(&for_list, &rec);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = copy_object_prop(&for_coll, &rec))) {
    free_object_prop(&for_list);
    return hr;
  }
  // push_back can throw when memory is short; each catch frees the copies that no vector owns yet
  // and reports E_OUTOFMEMORY.
  try {
    m_snapshotList.push_back(for_list);
  } catch (...) {
    free_object_prop(&for_list);
    free_object_prop(&for_coll);
    return E_OUTOFMEMORY;
  }
  try {
    m_coll.push_back(for_coll);
  } catch (...) {
    free_object_prop(&for_coll);
    return E_OUTOFMEMORY;
  }
  INFO(L"Query (%d) (%d) (%d) (%x) (%x)", int(eQueriedObjectType), int(eReturnedObjectsType), int(m_coll.size()),
       addr(ppEnum), addr(*ppEnum));
  IVssEnumObject *e = NULL;
  // The provider is passed as owner through its IProvider base, so the enumerator keeps the
  // provider, and with it m_coll, alive for as long as it exists.
  hr = create_snapshot_enum(static_cast<IProvider *>(this), &m_coll, &e);
  if (FAILED(hr)) {
    EventLogPrint(EVENTLOG_ERROR_TYPE, L"Query failed enum");
    return hr;
  }
  *ppEnum = e;
  INFO(L"Query end (%d) (%d) (%d) (%x) (%x)", int(eQueriedObjectType), int(eReturnedObjectsType), int(m_coll.size()),
       addr(ppEnum), addr(*ppEnum));
  return S_OK;
}
