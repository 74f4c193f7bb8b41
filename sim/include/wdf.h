/* The Kernel-Mode Driver Framework subset that the shared-memory driver uses,
 * implemented by sim/kernel. Objects are opaque handles; a context type is
 * declared with WDF_DECLARE_CONTEXT_TYPE_WITH_NAME and found by its name. */
#pragma once
#include <wdm.h>

/* Each handle type becomes a pointer to its own incomplete struct, so passing a WDFQUEUE where a
   WDFDEVICE is expected fails to compile, while none of them can be dereferenced. */
#define SIM_WDF_HANDLE(name) \
  struct name##__;           \
  typedef struct name##__ *name
SIM_WDF_HANDLE(WDFOBJECT);
SIM_WDF_HANDLE(WDFDRIVER);
SIM_WDF_HANDLE(WDFDEVICE);
SIM_WDF_HANDLE(WDFQUEUE);
SIM_WDF_HANDLE(WDFREQUEST);
SIM_WDF_HANDLE(WDFFILEOBJECT);
SIM_WDF_HANDLE(WDFTIMER);
SIM_WDF_HANDLE(WDFKEY);
SIM_WDF_HANDLE(WDFMEMORY);
SIM_WDF_HANDLE(WDFCMRESLIST);
/* Callers only hold pointers to the device-init record; the WdfDeviceInitSet calls fill it, and
   WdfDeviceCreate takes its address. */
struct WDFDEVICE_INIT;
typedef struct WDFDEVICE_INIT *PWDFDEVICE_INIT;

/* WdfFalse and WdfTrue equal FALSE and TRUE, so a BOOLEAN converts straight across; WdfUseDefault,
   2, leaves the choice to the framework. */
typedef enum _WDF_TRI_STATE { WdfFalse = FALSE, WdfTrue = TRUE, WdfUseDefault = 2 } WDF_TRI_STATE;

/* ---- objects and contexts ---- */
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
  /* Size is set to sizeof the record by the declaring macro, so the implementation can tell which
     layout it was handed. */
  ULONG Size;
  /* The context type's name as a string, made by stringizing the type in
     WDF_DECLARE_CONTEXT_TYPE_WITH_NAME. */
  const char *ContextName;
  /* sizeof the context type, also filled by the declaring macro. */
  size_t ContextSize;
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO *PCWDF_OBJECT_CONTEXT_TYPE_INFO;

/* Cleanup and destroy callbacks both receive the object being torn down; each is set through
   WDF_OBJECT_ATTRIBUTES. */
typedef void EVT_WDF_OBJECT_CONTEXT_CLEANUP(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP *PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef void EVT_WDF_OBJECT_CONTEXT_DESTROY(WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY *PFN_WDF_OBJECT_CONTEXT_DESTROY;

typedef enum _WDF_EXECUTION_LEVEL {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent,
  WdfExecutionLevelPassive,
  WdfExecutionLevelDispatch
} WDF_EXECUTION_LEVEL;
typedef enum _WDF_SYNCHRONIZATION_SCOPE {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent,
  WdfSynchronizationScopeDevice,
  WdfSynchronizationScopeQueue,
  WdfSynchronizationScopeNone
} WDF_SYNCHRONIZATION_SCOPE;

/* ContextTypeInfo is what attaches a typed context to the object created with these attributes;
   ParentObject names the object it is created under. */
typedef struct _WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  size_t ContextSizeOverride;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;
#define WDF_NO_OBJECT_ATTRIBUTES ((PWDF_OBJECT_ATTRIBUTES)NULL)
#define WDF_NO_HANDLE NULL

/* memset leaves every callback, the parent and the context info NULL; the two levels are then set
   explicitly because 0 is the Invalid value of both enums. */
static inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
  memset(a, 0, sizeof(*a));
  a->Size = sizeof(*a);
  a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

/* Token pasting gives each context type its own variable name: DEVICE_CONTEXT becomes
   sim_wdf_type_info_DEVICE_CONTEXT. */
#define WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) sim_wdf_type_info_##_contexttype
/* Expands to a static const type-info record and an inline accessor. Being static, each source
   file that uses the macro gets its own record at its own address, which is why a context is found
   by its name rather than by the record's address; the unused attribute silences warnings in files
   that never call the accessor. For example, WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT,
   GetDeviceContext) gives GetDeviceContext(h), which returns a DEVICE_CONTEXT pointer for handle
   h. */
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                                     \
  static const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) __attribute__((unused)) = { \
      sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #_contexttype, sizeof(_contexttype)};                              \
  static inline _contexttype *_castingfunction(void *Handle) {                                                 \
    return (_contexttype *)WdfObjectGetTypedContextWorker((WDFOBJECT)Handle,                                    \
                                                          &WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype));           \
  }
/* The do/while(0) wrapper makes the two steps one statement, so the macro can follow an if without
   braces; pass the attributes to a create call, then read the context back through the type's
   casting function. */
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype) \
  do {                                                                     \
    WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                               \
    (_attributes)->ContextTypeInfo = &WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype); \
  } while (0)

SIM_BEGIN_C
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);
void WdfObjectDelete(WDFOBJECT Object);
SIM_END_C

/* ---- driver ---- */
typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD *PFN_WDF_DRIVER_DEVICE_ADD;
typedef void EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD *PFN_WDF_DRIVER_UNLOAD;

typedef struct _WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;
/* Everything except Size and the add callback is zeroed: no unload callback, no init flags and a
   pool tag of 0 unless set afterwards. */
static inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG c, PFN_WDF_DRIVER_DEVICE_ADD add) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtDriverDeviceAdd = add;
}

SIM_BEGIN_C
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER *Driver);
WDFDRIVER WdfGetDriver(void);
SIM_END_C

/* ---- registry ---- */
#define WDF_NO_OBJECT_ATTRIBUTES_KEY NULL
SIM_BEGIN_C
NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key);
/* ParentKey is a key opened earlier, such as the parameters key from
   WdfDriverOpenParametersRegistryKey. */
NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key);
/* ValueLength is the size of the Value buffer in bytes; ValueLengthQueried and ValueType receive
   the stored value's length and type. */
NTSTATUS WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                               PULONG ValueLengthQueried, PULONG ValueType);
NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value);
NTSTATUS WdfRegistryRemoveValue(WDFKEY Key, PCUNICODE_STRING ValueName);
/* Each key returned by the open calls above is released with this call. */
void WdfRegistryClose(WDFKEY Key);
SIM_END_C

/* ---- device ---- */
typedef enum _WDF_POWER_DEVICE_STATE {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0,
  WdfPowerDeviceD1,
  WdfPowerDeviceD2,
  WdfPowerDeviceD3,
  WdfPowerDeviceD3Final,
  WdfPowerDevicePrepareForHibernation,
  WdfPowerDeviceMaximum
} WDF_POWER_DEVICE_STATE;

/* These are the values passed to EvtDeviceUsageNotification and to WdfDeviceSetSpecialFileSupport. */
typedef enum _WDF_SPECIAL_FILE_TYPE {
  WdfSpecialFileUndefined = 0,
  WdfSpecialFilePaging = 1,
  WdfSpecialFileHibernation,
  WdfSpecialFileDump,
  WdfSpecialFileMax
} WDF_SPECIAL_FILE_TYPE;

typedef enum _WDF_DEVICE_IO_TYPE {
  WdfDeviceIoUndefined = 0,
  WdfDeviceIoNeither,
  WdfDeviceIoBuffered,
  WdfDeviceIoDirect
} WDF_DEVICE_IO_TYPE;

/* PreviousState is the state the device is coming from as it enters D0. */
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED(WDFDEVICE Device,
                                                                 WDF_POWER_DEVICE_STATE PreviousState);
/* TargetState is the state the device is about to enter as it leaves D0. */
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED(WDFDEVICE Device,
                                                                WDF_POWER_DEVICE_STATE TargetState);
/* Both resource lists are read with WdfCmResourceListGetCount and WdfCmResourceListGetDescriptor. */
typedef NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
typedef NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
typedef NTSTATUS EVT_WDF_DEVICE_QUERY_REMOVE(WDFDEVICE Device);
/* IsInNotificationPath tells whether the device is joining or leaving the path for that special
   file. */
typedef void EVT_WDF_DEVICE_USAGE_NOTIFICATION(WDFDEVICE Device, WDF_SPECIAL_FILE_TYPE NotificationType,
                                               BOOLEAN IsInNotificationPath);
typedef EVT_WDF_DEVICE_D0_ENTRY *PFN_WDF_DEVICE_D0_ENTRY;
typedef EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED *PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED;
typedef EVT_WDF_DEVICE_D0_EXIT *PFN_WDF_DEVICE_D0_EXIT;
typedef EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED *PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED;
typedef EVT_WDF_DEVICE_PREPARE_HARDWARE *PFN_WDF_DEVICE_PREPARE_HARDWARE;
typedef EVT_WDF_DEVICE_RELEASE_HARDWARE *PFN_WDF_DEVICE_RELEASE_HARDWARE;
typedef EVT_WDF_DEVICE_QUERY_REMOVE *PFN_WDF_DEVICE_QUERY_REMOVE;
typedef EVT_WDF_DEVICE_USAGE_NOTIFICATION *PFN_WDF_DEVICE_USAGE_NOTIFICATION;

/* WdfDeviceInitSetPnpPowerEventCallbacks copies these callbacks into the device-init record before
   WdfDeviceCreate. */
typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
  PVOID EvtDeviceSelfManagedIoCleanup;
  PVOID EvtDeviceSelfManagedIoFlush;
  PVOID EvtDeviceSelfManagedIoInit;
  PVOID EvtDeviceSelfManagedIoSuspend;
  PVOID EvtDeviceSelfManagedIoRestart;
  PVOID EvtDeviceSurpriseRemoval;
  PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
  PVOID EvtDeviceQueryStop;
  PFN_WDF_DEVICE_USAGE_NOTIFICATION EvtDeviceUsageNotification;
  PVOID EvtDeviceRelationsQuery;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;
/* The memset leaves every callback NULL, so only the fields the driver assigns afterwards are set. */
static inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS c) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
}

/* Create receives the request and the new file object; close and cleanup receive only the file
   object. */
typedef void EVT_WDF_DEVICE_FILE_CREATE(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject);
typedef void EVT_WDF_FILE_CLOSE(WDFFILEOBJECT FileObject);
typedef void EVT_WDF_FILE_CLEANUP(WDFFILEOBJECT FileObject);
typedef EVT_WDF_DEVICE_FILE_CREATE *PFN_WDF_DEVICE_FILE_CREATE;
typedef EVT_WDF_FILE_CLOSE *PFN_WDF_FILE_CLOSE;
typedef EVT_WDF_FILE_CLEANUP *PFN_WDF_FILE_CLEANUP;
typedef enum _WDF_FILEOBJECT_CLASS {
  WdfFileObjectInvalid = 0,
  WdfFileObjectNotRequired,
  WdfFileObjectWdfCanUseFsContext,
  WdfFileObjectWdfCanUseFsContext2,
  WdfFileObjectWdfCannotUseFsContexts
} WDF_FILEOBJECT_CLASS;
typedef struct _WDF_FILEOBJECT_CONFIG {
  ULONG Size;
  PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
  PFN_WDF_FILE_CLOSE EvtFileClose;
  PFN_WDF_FILE_CLEANUP EvtFileCleanup;
  WDF_TRI_STATE AutoForwardCleanupClose;
  WDF_FILEOBJECT_CLASS FileObjectClass;
} WDF_FILEOBJECT_CONFIG, *PWDF_FILEOBJECT_CONFIG;
/* Sets the three callbacks, lets the framework decide about forwarding cleanup and close, and uses
   the FsContext-capable file object class. */
static inline void WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG c, PFN_WDF_DEVICE_FILE_CREATE create,
                                              PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtDeviceFileCreate = create;
  c->EvtFileClose = close;
  c->EvtFileCleanup = cleanup;
  c->AutoForwardCleanupClose = WdfUseDefault;
  c->FileObjectClass = WdfFileObjectWdfCanUseFsContext;
}

/* DeviceState is indexed by SYSTEM_POWER_STATE, with PowerSystemMaximum (7) entries, and gives the
   device state for each system state. */
typedef struct _WDF_DEVICE_POWER_CAPABILITIES {
  ULONG Size;
  WDF_TRI_STATE DeviceD1;
  WDF_TRI_STATE DeviceD2;
  WDF_TRI_STATE WakeFromD0;
  WDF_TRI_STATE WakeFromD1;
  WDF_TRI_STATE WakeFromD2;
  WDF_TRI_STATE WakeFromD3;
  DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
  DEVICE_POWER_STATE DeviceWake;
  SYSTEM_POWER_STATE SystemWake;
  ULONG D1Latency;
  ULONG D2Latency;
  ULONG D3Latency;
  DEVICE_POWER_STATE IdealDxStateForSx;
} WDF_DEVICE_POWER_CAPABILITIES, *PWDF_DEVICE_POWER_CAPABILITIES;
/* The tri-states become WdfUseDefault and IdealDxStateForSx becomes PowerDeviceMaximum (5); the
   DeviceState entries stay 0, PowerDeviceUnspecified, and the latencies stay 0. */
static inline void WDF_DEVICE_POWER_CAPABILITIES_INIT(PWDF_DEVICE_POWER_CAPABILITIES c) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->DeviceD1 = c->DeviceD2 = WdfUseDefault;
  c->WakeFromD0 = c->WakeFromD1 = c->WakeFromD2 = c->WakeFromD3 = WdfUseDefault;
  c->IdealDxStateForSx = PowerDeviceMaximum;
}

SIM_BEGIN_C
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
/* DeviceType takes a FILE_DEVICE_ value from wdm.h, such as FILE_DEVICE_UNKNOWN. */
void WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType);
void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive);
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType);
void WdfDeviceInitSetPowerNotPageable(PWDFDEVICE_INIT DeviceInit);
/* SDDLString is a security descriptor in SDDL text form that sets who may open the device. */
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString);
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes);
/* DeviceInit is passed by address, and the WdfDeviceInitSet calls above configure it, so they all
   come before this one. */
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE *Device);
NTSTATUS WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities);
void WdfDeviceSetSpecialFileSupport(WDFDEVICE Device, WDF_SPECIAL_FILE_TYPE FileType, BOOLEAN FileTypeIsSupported);
/* ReferenceString may be NULL when the device exposes a single interface of that class. */
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID *InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device);
SIM_END_C

/* ---- resources ---- */
SIM_BEGIN_C
ULONG WdfCmResourceListGetCount(WDFCMRESLIST List);
/* Check the descriptor's Type, one of the CmResourceType values, before reading its u.Port,
   u.Memory or u.Interrupt member. */
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index);
SIM_END_C

/* ---- queues and requests ---- */
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential,
  WdfIoQueueDispatchParallel,
  WdfIoQueueDispatchManual
} WDF_IO_QUEUE_DISPATCH_TYPE;
/* The two buffer lengths are in bytes, and IoControlCode is a value built with CTL_CODE. */
typedef void EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                                size_t InputBufferLength, ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL *PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
/* A power-managed queue stops before the device leaves D0: each request
 * the driver holds from it is handed to EvtIoStop, and the framework waits
 * until each is completed, forwarded or acknowledged. */
#define WdfRequestStopActionSuspend 0x1
#define WdfRequestStopActionPurge 0x2
typedef void EVT_WDF_IO_QUEUE_IO_STOP(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
typedef EVT_WDF_IO_QUEUE_IO_STOP *PFN_WDF_IO_QUEUE_IO_STOP;
/* Settings.Parallel applies only to queues with parallel dispatch. */
typedef struct _WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
  struct {
    struct {
      ULONG NumberOfPresentedRequests;
    } Parallel;
  } Settings;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;
/* Leaves zero-length requests disallowed and the queue non-default; NumberOfPresentedRequests
   becomes (ULONG)-1, 0xFFFFFFFF, which sets no limit on requests presented at once. */
static inline void WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE type) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->DispatchType = type;
  c->PowerManaged = WdfUseDefault;
  c->Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
}
/* Runs the plain initializer first and then marks the queue as the device's default queue. */
static inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE type) {
  WDF_IO_QUEUE_CONFIG_INIT(c, type);
  c->DefaultQueue = TRUE;
}

SIM_BEGIN_C
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE *Queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);
/* Pulls a request from a queue, as a manual-dispatch queue requires; STATUS_NO_MORE_ENTRIES means
   the queue is empty. */
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST *OutRequest);
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue);
/* Requeue TRUE returns the request to the queue so that it is presented again later; FALSE leaves
   it with the driver. */
void WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue);
void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
/* For a device control request, Information is the number of output bytes returned to the caller. */
void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);
/* The call fails when the buffer is smaller than MinimumRequiredSize; Length receives the buffer's
   real size, which may be larger than the minimum. */
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID *Buffer,
                                        size_t *Length);
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID *Buffer,
                                       size_t *Length);
NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY *Memory);
/* Copies NumBytesToCopyFrom bytes into DestinationMemory starting DestinationOffset bytes in. */
NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                 size_t NumBytesToCopyFrom);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject);
SIM_END_C

/* ---- timers ---- */
typedef void EVT_WDF_TIMER(WDFTIMER Timer);
typedef EVT_WDF_TIMER *PFN_WDF_TIMER;
typedef struct _WDF_TIMER_CONFIG {
  ULONG Size;
  /* Called each time the timer fires; with AutomaticSerialization set, calls are serialized with
     the callbacks of the timer's parent object. */
  PFN_WDF_TIMER EvtTimerFunc;
  ULONG Period; /* ms */
  BOOLEAN AutomaticSerialization;
  ULONG TolerableDelay;
} WDF_TIMER_CONFIG, *PWDF_TIMER_CONFIG;
/* The period is cast from LONG to ULONG and AutomaticSerialization is turned on; TolerableDelay
   stays 0. */
static inline void WDF_TIMER_CONFIG_INIT_PERIODIC(PWDF_TIMER_CONFIG c, PFN_WDF_TIMER fn, LONG period) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtTimerFunc = fn;
  c->Period = (ULONG)period;
  c->AutomaticSerialization = TRUE;
}
/* The result is in 100 ns units and negative, so it is a relative time for WdfTimerStart:
   WDF_REL_TIMEOUT_IN_MS(50) gives -500000, and WDF_REL_TIMEOUT_IN_SEC(2) gives -20000000. */
#define WDF_REL_TIMEOUT_IN_MS(ms) (-((LONGLONG)(ms)) * 10000)
#define WDF_REL_TIMEOUT_IN_SEC(s) (-((LONGLONG)(s)) * 10000000)

SIM_BEGIN_C
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER *Timer);
/* DueTime in 100 ns units, negative for a relative time. */
BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime);
/* With Wait TRUE the call also waits for a callback that is already running to finish. */
BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait);
/* The parent is the ParentObject that was set in the attributes when the timer was created. */
WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer);
SIM_END_C
