// XenStore client: finds and opens the Xen paravirtual bus device and carries
// XenStore requests over it, one exchange at a time per connection.
//
// Builds: the monitor links every request; the Windows 2000 monitor only the
// lookup, read, write, watch and wait; the snapshot programs those plus
// xb_mkdir. Each program supplies the error hook xb_log_error.
#pragma once
#include <windows.h>

#include <stddef.h>
#include <stdint.h>

typedef HANDLE xenbus_handle;  // INVALID_HANDLE_VALUE: not open

#define XS_MSG_SIZE 1024     // one request or reply, header included; a watch-event buffer
#define XS_PAYLOAD_SIZE 1008  // room behind the header
#define XS_MAX_PAYLOAD 1007   // longest payload sent, and a reply's len is cut to it

enum xsd_sockmsg_type {
  XS_READ = 2,
  XS_WATCH = 4,
  XS_WRITE = 11,
  XS_MKDIR = 12,
  XS_WRITE_ACK = 21,
  XS_SYN_TIME = 22,
  XS_FREE_TIME = 23,
};

// The 16-byte header of every request and reply (little-endian).
struct xsd_sockmsg {
  uint32_t type;
  uint32_t req_id;  // always 0
  uint32_t tx_id;   // always 0: no transactions
  uint32_t len;     // payload bytes behind the header
};

extern const GUID GUID_DEVINTERFACE_XENBUS;  // {14CE175A-3EE2-4FAE-9252-00DBD84F018E}

// Device path of the first present XenBus interface, as a heap string the
// caller frees with free(); NULL on failure (reported by the program's logger).
char *get_xen_interface_path(void);
// The opened device, or INVALID_HANDLE_VALUE (never NULL). The caller closes
// it with CloseHandle.
xenbus_handle open_xenbus_device(void);

// Registers a watch on path with token. 0 or -1.
int xb_watch(xenbus_handle h, const char *path, const char *token);
// Blocks until the next message on h and copies its path (the fired watch's
// key) into event, a buffer of XS_MSG_SIZE bytes. 0 or -1.
int xb_wait_event(xenbus_handle h, char *event);
// The key's value as a heap string the caller frees with free(); "ENOENT"
// for a missing key; NULL on failure.
char *xb_read(xenbus_handle h, const char *path);
// Writes value (sent without a NUL) to path. 0 or -1; the reply is not examined.
int xb_write(xenbus_handle h, const char *path, const char *value);
// Creates a node. 0 or -1. Snapshot builds only.
int xb_mkdir(xenbus_handle h, const char *path);

// A write that the host confirms with "OK": up to 3 attempts, 300 ms apart.
// 0 when confirmed, else -1; a failed device write or read ends it at once.
int xb_write_ack(xenbus_handle h, const char *path, const char *value);
// Asks for the host time (XS_SYN_TIME) or the guest clock's offset
// (XS_FREE_TIME). The raw decimal text as a heap string (free()), or NULL.
char *xb_read_syn_time(xenbus_handle h, uint32_t type);
// The same request's reply whole: the bytes read (at most 1022, NULs
// included) as a heap buffer (free()) with one more NUL behind them, their
// count in *length (may be NULL); NULL on failure, as above.
char *xb_read_syn_time_reply(xenbus_handle h, uint32_t type, size_t *length);
// Strict parse of a time text: an optional sign and 1 to 19 digits, nothing
// else, no overflow. 0 with *ns set, or -1.
int xb_parse_time_ns(const char *text, int64_t *ns);

// How long the oldest request now in flight, on any connection of this
// process, has waited for its reply: 1 with *ms, or 0 when none waits. The
// device read of a reply has no time-out, so a reply the store loses holds
// its thread for good; a watchdog of the program's looks here. Waits for
// watch events are no requests and do not count.
int xb_oldest_request_ms(DWORD *ms);

// Bounded fill: 34 for a size of 0 or above 0x7FFFFFFF (nothing written), 22
// for a NULL dest, 34 when count exceeds the size (the whole buffer is
// filled), else 0.
int memset_s(void *dest, size_t destsz, int ch, size_t count);

// The error hook every program that links the requests supplies.
void xb_log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
