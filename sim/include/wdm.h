/* The kernel subset that the shared-memory driver uses, implemented in user
 * mode by sim/kernel. Types keep the kernel's shapes where the driver relies
 * on them (IO_ERROR_LOG_PACKET, resource descriptors, LIST_ENTRY); objects
 * that the kernel keeps opaque (spin locks, events, DPCs) are plain words
 * here so that a zeroed structure holding them is valid, as on Windows. */
#pragma once
#include <winnt.h>
#include <winbase.h>

typedef UCHAR KIRQL, *PKIRQL;
typedef CHAR CCHAR;
typedef CCHAR KPROCESSOR_MODE;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef ULONG LOGICAL;

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define KernelMode 0
#define UserMode 1

/* ---- status values ---- */
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_USER_APC ((NTSTATUS)0x000000C0L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_FILE_CLOSED ((NTSTATUS)0xC0000128L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)

/* ---- bug checks: the sim records them and ends the VM ---- */
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#define SPIN_LOCK_ALREADY_OWNED 0x0000000F
#define SPIN_LOCK_NOT_OWNED 0x00000010
#define MUTEX_NOT_OWNED_BUGCHECK 0x00000011
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1
#define BAD_POOL_CALLER 0x000000C2
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED 0x0000000C
SIM_BEGIN_C
__attribute__((noreturn)) void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
SIM_END_C

/* ---- strings ---- */
#include <ntdef.h>
typedef const UNICODE_STRING *PCUNICODE_STRING;
#define RTL_CONSTANT_STRING(s) \
  { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }
#define DECLARE_CONST_UNICODE_STRING(name, s) const UNICODE_STRING name = RTL_CONSTANT_STRING(s)
SIM_BEGIN_C
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, const WCHAR *SourceString);
SIM_END_C

/* ---- lists ---- */
static inline void InitializeListHead(PLIST_ENTRY h) { h->Flink = h->Blink = h; }
static inline BOOLEAN IsListEmpty(const LIST_ENTRY *h) { return h->Flink == h; }
static inline BOOLEAN RemoveEntryList(PLIST_ENTRY e) {
  PLIST_ENTRY f = e->Flink, b = e->Blink;
  b->Flink = f;
  f->Blink = b;
  return f == b;
}
static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY h) {
  PLIST_ENTRY e = h->Flink;
  RemoveEntryList(e);
  return e;
}
static inline void InsertTailList(PLIST_ENTRY h, PLIST_ENTRY e) {
  PLIST_ENTRY b = h->Blink;
  e->Flink = h;
  e->Blink = b;
  b->Flink = e;
  h->Blink = e;
}
static inline void InsertHeadList(PLIST_ENTRY h, PLIST_ENTRY e) {
  PLIST_ENTRY f = h->Flink;
  e->Flink = f;
  e->Blink = h;
  f->Blink = e;
  h->Flink = e;
}
#define CONTAINING_RECORD(address, type, field) ((type *)((PCHAR)(address) - (ULONG_PTR)(&((type *)0)->field)))

/* ---- IRQL, spin locks, fast mutexes, events, waits ---- */
typedef struct _KSPIN_LOCK_WORD {
  volatile LONG held;
  volatile LONG owner; /* thread id of the holder */
} KSPIN_LOCK, *PKSPIN_LOCK;

typedef struct _KLOCK_QUEUE_HANDLE {
  PKSPIN_LOCK Lock;
  KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

typedef struct _FAST_MUTEX {
  volatile LONG held;
  volatile LONG owner;
  KIRQL OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef struct _KEVENT {
  volatile LONG signaled;
  LONG type;
} KEVENT, *PKEVENT, *PRKEVENT;

/* A kernel mutex: waited for with KeWaitForSingleObject (its holder stays at
 * passive level), released by its owner, recursive. `type` sits where an
 * event keeps its own, so that a wait tells the two apart. */
#define SIM_KMUTEX_TYPE 0x4D
typedef struct _KMUTEX {
  volatile LONG signaled;
  LONG type;
  volatile LONG owner;
  LONG depth;
} KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
/* Objects a thread may wait for at once without wait blocks of its own. */
#define THREAD_WAIT_OBJECTS 3
typedef struct _KWAIT_BLOCK *PKWAIT_BLOCK;
typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0

SIM_BEGIN_C
KIRQL KeGetCurrentIrql(void);
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(void);

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
void ExReleaseFastMutex(PFAST_MUTEX FastMutex);

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
void KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
/* Timeout: null for none, else 100 ns units, negative for a relative time. */
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
/* Events only. WaitAny: STATUS_WAIT_0 + the index of the first signalled
 * object in array order, the only one whose state the wait changes. More
 * than THREAD_WAIT_OBJECTS need WaitBlockArray (the sim keeps its own). */
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
void KeStallExecutionProcessor(ULONG MicroSeconds);
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
void KeMemoryBarrier(void);
HANDLE PsGetCurrentProcessId(void);

/* Processes: a driver runs in the context of the process it serves and
 * attaches to another process to reach that process's user mappings. */
typedef struct _KPROCESS *PEPROCESS, *PKPROCESS, *PRKPROCESS;
typedef struct _KAPC_STATE {
  PVOID SavedProcess;
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;
NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS *Process);
void ObDereferenceObject(PVOID Object);
void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState);
void KeUnstackDetachProcess(PRKAPC_STATE ApcState);
HANDLE PsGetCurrentThreadId(void);
SIM_END_C
#define KeQuerySystemTimePrecise KeQuerySystemTime

/* Single reads and writes of a value that other threads change without a
 * lock (a flag, a register copy), as the kernel offers them: one access of
 * the whole value that the compiler neither tears, merges nor repeats.
 * NoFence orders nothing else; pair it with KeMemoryBarrier where order
 * matters. */
static inline CHAR ReadNoFence8(CHAR const volatile *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline SHORT ReadNoFence16(SHORT const volatile *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline LONG ReadNoFence(LONG const volatile *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline void WriteNoFence8(CHAR volatile *p, CHAR v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
static inline void WriteNoFence16(SHORT volatile *p, SHORT v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
static inline void WriteNoFence(LONG volatile *p, LONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
static inline UCHAR ReadUCharNoFence(UCHAR const volatile *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline void WriteUCharNoFence(UCHAR volatile *p, UCHAR v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
static inline USHORT ReadUShortNoFence(USHORT const volatile *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline void WriteUShortNoFence(USHORT volatile *p, USHORT v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
static inline ULONG ReadULongNoFence(ULONG const volatile *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline void WriteULongNoFence(ULONG volatile *p, ULONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

/* ---- DPCs ---- */
struct _KDPC;
typedef void KDEFERRED_ROUTINE(struct _KDPC *Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;
typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;
typedef struct _KDPC {
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  volatile LONG Inserted;
  LONG Importance;
} KDPC, *PKDPC, *PRKDPC;

SIM_BEGIN_C
void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
void KeFlushQueuedDpcs(void);
SIM_END_C

/* ---- pool and lookaside lists ---- */
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;
typedef struct _NPAGED_LOOKASIDE_LIST {
  SIZE_T Size;
  ULONG Tag;
  POOL_TYPE Type;
  USHORT Depth;
  volatile LONG Outstanding;
  volatile LONG Initialized;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef void (*PFREE_FUNCTION)(PVOID Buffer);

SIM_BEGIN_C
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
SIM_END_C

/* ---- memory descriptors and mappings ---- */
typedef struct _MDL {
  struct _MDL *Next;
  SHORT Size;
  SHORT MdlFlags;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
  PVOID MappedSystemVa;
} MDL, *PMDL;
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_IO_SPACE 0x0800

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;
typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;
struct _IRP;
typedef struct _IRP *PIRP;

SIM_BEGIN_C
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
void IoFreeMdl(PMDL Mdl);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
/* Raises STATUS_ACCESS_VIOLATION (caught by __except) when the range cannot be locked. */
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
void MmUnlockPages(PMDL MemoryDescriptorList);
/* UserMode: maps into the process that the calling thread serves. */
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
SIM_END_C
#define MmGetMdlVirtualAddress(mdl) ((PVOID)((PCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)

/* Structured exception handling, as C++ exceptions: the sim raises
 * sim_kernel_exception from the routines that raise on Windows. */
#ifdef __cplusplus
struct sim_kernel_exception {
  NTSTATUS code;
};
#define EXCEPTION_EXECUTE_HANDLER 1
#define __try try
#define __except(filter) catch (const sim_kernel_exception &sim_seh_)
#define GetExceptionCode() (sim_seh_.code)
SIM_BEGIN_C
__attribute__((noreturn)) void ExRaiseStatus(NTSTATUS Status);
SIM_END_C
#endif

/* ---- port I/O to the device's register block ---- */
SIM_BEGIN_C
ULONG READ_PORT_ULONG(PULONG Port);
void WRITE_PORT_ULONG(PULONG Port, ULONG Value);
UCHAR READ_PORT_UCHAR(PUCHAR Port);
void WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
SIM_END_C

/* ---- I/O error-log entries ---- */
typedef struct _IO_ERROR_LOG_PACKET {
  UCHAR MajorFunctionCode;
  UCHAR RetryCount;
  USHORT DumpDataSize;
  USHORT NumberOfStrings;
  USHORT StringOffset;
  USHORT EventCategory;
  NTSTATUS ErrorCode;
  ULONG UniqueErrorValue;
  NTSTATUS FinalStatus;
  ULONG SequenceNumber;
  ULONG IoControlCode;
  LARGE_INTEGER DeviceOffset;
  ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;
/* The largest entry the kernel accepts: the packet and 96 characters. */
#define ERROR_LOG_MAXIMUM_SIZE (48 + 96 * sizeof(WCHAR))

SIM_BEGIN_C
/* The size is a UCHAR on Windows; wider here, where a WCHAR takes 4 bytes. */
PVOID IoAllocateErrorLogEntry(PVOID IoObject, ULONG EntrySize);
void IoWriteErrorLogEntry(PVOID ElEntry);
SIM_END_C

/* ---- driver objects ---- */
typedef struct _DRIVER_OBJECT {
  PVOID DriverExtension;
  UNICODE_STRING DriverName;
} DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT {
  PDRIVER_OBJECT DriverObject;
} DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;

#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_UNKNOWN 0x00000022
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

/* ---- hardware resources ---- */
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4

#pragma pack(push, 4)
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Generic;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Level;
      ULONG Vector;
      ULONG_PTR Affinity;
    } Interrupt;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)

/* ---- device power ---- */
typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE;
typedef enum _SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking,
  PowerSystemSleeping1,
  PowerSystemSleeping2,
  PowerSystemSleeping3,
  PowerSystemHibernate,
  PowerSystemShutdown,
  PowerSystemMaximum
} SYSTEM_POWER_STATE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
  DeviceUsageTypeUndefined = 0,
  DeviceUsageTypePaging,
  DeviceUsageTypeHibernation,
  DeviceUsageTypeDumpFile
} DEVICE_USAGE_NOTIFICATION_TYPE;
