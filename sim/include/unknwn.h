/* The root COM interfaces: IUnknown and the class factory. */
#pragma once
#include <windows.h>

/* STDMETHODIMP defines a method body that returns HRESULT with the COM calling convention;
   STDMETHODIMP_(type) does the same for other return types, such as the ULONG of AddRef and
   Release. */
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
/* The STDAPI forms are for free functions rather than methods: they prefix SIM_EXTERN_C and use
   STDAPICALLTYPE instead of STDMETHODCALLTYPE. */
#define STDAPI SIM_EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) SIM_EXTERN_C type STDAPICALLTYPE

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);

#ifdef __cplusplus
/* The order of the three pure virtuals fixes the vtable layout that COM callers index by slot, so
   reordering them breaks every object and caller built against it. */
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef(void) = 0;
  virtual ULONG STDMETHODCALLTYPE Release(void) = 0;
};
typedef IUnknown *LPUNKNOWN;

/* CreateInstance builds an object and returns the interface riid in ppvObject, with pUnkOuter for
   aggregation; LockServer keeps the server loaded while fLock is TRUE. */
struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
typedef IClassFactory *LPCLASSFACTORY;
#endif
