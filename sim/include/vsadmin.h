/* Provider registration with the VSS coordinator. */
#pragma once
#include <vss.h>

DEFINE_GUID(IID_IVssAdmin, 0x77ED5996, 0x2F63, 0x11D3, 0x8A, 0x39, 0x00, 0xC0, 0x4F, 0x72, 0xD8, 0xE3);
DEFINE_GUID(CLSID_VSSCoordinator, 0xE579AB5F, 0x1CC4, 0x44B4, 0xBE, 0xD9, 0xDE, 0x09, 0x91, 0xFF, 0x06, 0x23);

#ifdef __cplusplus
/* Its methods follow IUnknown's three in slot order; RegisterProvider takes the same six values
   that a VSS_PROVIDER_PROP record holds: id, class id, name, type, version string and version id. */
struct IVssAdmin : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RegisterProvider(VSS_ID pProviderId, CLSID ClassId, VSS_PWSZ pwszProviderName,
                                                     VSS_PROVIDER_TYPE eProviderType, VSS_PWSZ pwszProviderVersion,
                                                     VSS_ID ProviderVersionId) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterProvider(VSS_ID ProviderId) = 0;
  /* The enumerator returns VSS_OBJECT_PROP entries; read each entry's Type before using its Obj
     union. */
  virtual HRESULT STDMETHODCALLTYPE QueryProviders(IVssEnumObject **ppEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE AbortAllSnapshotsInProgress(void) = 0;
};
#endif
