// The COM runtime's pieces that the coordinator shares with CoCreateInstance.
#pragma once
#include <objbase.h>

#include <string>

namespace sim::vss {

// HRESULT of an injected fault at `point` (an error value with the high bit
// set is taken as an HRESULT, any other as a Win32 error), or S_OK.
HRESULT fault_hr(const char *point);

// Creates an object of an in-process server registered for the machine under
// HKCR\CLSID\{clsid}\InprocServer32: LoadLibrary of that path, then its
// class factory. *module receives the loaded module (the caller frees it).
HRESULT create_inproc(REFCLSID clsid, REFIID riid, void **ppv, HMODULE *module);

// The coordinator's administration object (IVssAdmin).
HRESULT create_vss_admin(REFIID riid, void **ppv);

}  // namespace sim::vss
