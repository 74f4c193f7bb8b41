/* Automation interfaces: IDispatch and the type-library subset that a server
 * uses to register its library. */
#pragma once
#include <objbase.h>

/* Declares the automation types that a dispatch server and its type library exchange. These are
   the string, variant and argument structures, the registration enums and error codes, and, for
   C++ only, the IDispatch and ITypeLib interfaces as pure virtual classes built on IUnknown. A
   caller passes arguments as VARIANTs in a DISPPARAMS, and each VARIANT's vt says which union
   member holds the value. A library is identified for registration by the guid, lcid, syskind and
   version held in TLIBATTR. */
typedef WCHAR OLECHAR;
typedef OLECHAR *LPOLESTR;
typedef const OLECHAR *LPCOLESTR;
/* BSTR is declared as a plain OLECHAR pointer, so the compiler does not tell it apart from
   LPOLESTR and accepts either where the other is expected. */
typedef OLECHAR *BSTR;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef short VARIANT_BOOL;
typedef unsigned short VARTYPE;
/* VARIANT_TRUE is -1, all bits set in a short, not 1, so test a VARIANT_BOOL against VARIANT_FALSE
   rather than comparing it with 1 or TRUE. */
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

typedef struct tagVARIANT {
  VARTYPE vt;
  /* The tag plus these three words take 2 + 3 * 2 = 8 bytes, so the union, aligned for its
     LONGLONG, starts at offset 8. */
  WORD wReserved1, wReserved2, wReserved3;
  /* The union is anonymous, so its members are read directly, as v.lVal. Only the member that
     matches vt holds a meaningful value. */
  union {
    LONGLONG llVal;
    LONG lVal;
    BSTR bstrVal;
    void *byref;
  };
} VARIANT, VARIANTARG;

typedef struct tagDISPPARAMS {
  /* rgvarg holds cArgs entries. The named ones among them number cNamedArgs, and their IDs are in
     rgdispidNamedArgs. */
  VARIANTARG *rgvarg;
  DISPID *rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  /* The callback receives the same EXCEPINFO it is stored in, so it can fill the remaining fields
     later. */
  HRESULT(STDMETHODCALLTYPE *pfnDeferredFillIn)(struct tagEXCEPINFO *);
  LONG scode;
} EXCEPINFO;

typedef enum tagSYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 } SYSKIND;
typedef enum tagREGKIND { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 } REGKIND;
typedef enum tagTYPEKIND {
  TKIND_ENUM = 0, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS, TKIND_ALIAS, TKIND_UNION
} TYPEKIND;

typedef struct tagTLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
} TLIBATTR, *LPTLIBATTR;

#define DISPID_UNKNOWN (-1)
#define DISPID_NEWENUM (-4)
#define DISP_E_MEMBERNOTFOUND ((HRESULT)0x80020003L)
#define DISP_E_UNKNOWNNAME ((HRESULT)0x80020006L)
#define DISP_E_BADINDEX ((HRESULT)0x8002000BL)
#define TYPE_E_LIBNOTREGISTERED ((HRESULT)0x8002801DL)
#define TYPE_E_CANTLOADLIBRARY ((HRESULT)0x80029C4AL)
#define TYPE_E_REGISTRYACCESS ((HRESULT)0x8002801CL)

DEFINE_GUID(IID_IDispatch, 0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_ITypeLib, 0x00020402, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IEnumVARIANT, 0x00020404, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

#ifdef __cplusplus
/* These are forward declarations only, so ITypeInfo and ITypeComp can appear as pointer types
   without their definitions here. */
struct ITypeInfo;
struct ITypeComp;

struct IDispatch : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *pctinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo **ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR *rgszNames, UINT cNames, LCID lcid,
                                                  DISPID *rgDispId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                           DISPPARAMS *pDispParams, VARIANT *pVarResult, EXCEPINFO *pExcepInfo,
                                           UINT *puArgErr) = 0;
};

struct ITypeLib : public IUnknown {
  /* Unlike IDispatch::GetTypeInfoCount, this returns the count directly instead of an HRESULT with
     an out parameter. */
  virtual UINT STDMETHODCALLTYPE GetTypeInfoCount(void) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo **ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND *pTKind) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo **ppTinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR **ppTLibAttr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp **ppTComp) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR *pBstrName, BSTR *pBstrDocString,
                                                     DWORD *pdwHelpContext, BSTR *pBstrHelpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL *pfName) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo **ppTInfo,
                                             MEMBERID *rgMemId, USHORT *pcFound) = 0;
  /* Hand back every TLIBATTR that GetLibAttr returned through this call, rather than freeing it
     some other way. */
  virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR *pTLibAttr) = 0;
};
#endif
