// Whether a folder or file that a program running as SYSTEM or elevated
// runs, reads or writes, or a folder on the way down to it, is out of reach
// of anyone but SYSTEM, the administrators and TrustedInstaller, and before
// Vista Power Users, whom those versions let replace what Program Files
// holds and become administrators. The monitor and Setup both hold to this
// one rule; "trusted" below names these accounts.
#pragma once
#include <windows.h>

// Rights that let their holder change what a folder or file holds: write or
// append (add an entry to a folder), delete it or a child, change its
// security or owner.
extern const ACCESS_MASK kChangingRights;
// Rights on a folder above that let their holder re-point the way down:
// delete or rename the folder or a child, change its security or owner.
// Adding new entries (a file or a subfolder) moves no existing one, and every
// volume root grants it to its users.
extern const ACCESS_MASK kRepointingRights;
// The held folder itself: besides changing what it holds, whoever may set
// its attributes could turn it, once empty, into a junction in place.
extern const ACCESS_MASK kFolderRights;

// 1 when the file or folder open as `h` is no reparse point (a junction or
// link leads elsewhere), is owned by a trusted account, and no allow entry
// of its DACL, of whatever type, gives anyone else one of `rights`; else 0.
// Read through the handle: the object tested is the one held.
int IsOpenFileProtected(HANDLE h, ACCESS_MASK rights);

// 1 when `h` is open on a folder that is no reparse point.
int IsOpenFolderItself(HANDLE h);

// 1 when `h` is open on a file itself: no folder, no reparse point and,
// when `only_name` is set, no file with other names (a hard link shares the
// file it names); its size into *size when `size` is not NULL. Else 0.
int IsOpenFileItself(HANDLE h, int only_name, ULONGLONG *size);

// Opens the folder `folder` ("X:\...", without a final backslash) and every
// folder from its volume root down to it into handles[0 .. *held - 1], the
// root first, at most `room` of them. Each is opened as itself (a junction
// is not followed) without delete sharing, so that none can be renamed,
// removed or replaced while held, and is tested through its handle: no
// reparse point, owned by a trusted account; the folder itself gives no one
// else kFolderRights, the folders above give none kRepointingRights. 1; or 0
// with nothing held (*held 0) and the folder that failed (not there, too
// deep, or open to others) in `failed` (MAX_PATH bytes). The caller closes
// the handles, the last first.
int HoldProtectedFolder(const char *folder, HANDLE *handles, int room, int *held, char *failed);

// As HoldProtectedFolder, for the folders above `path` alone ("X:\..."):
// from its volume root down to its parent, each tested as a folder on the
// way (kRepointingRights), whether `path` itself is there or not. For what
// is about to be made at `path`.
int HoldWayDownTo(const char *path, HANDLE *handles, int room, int *held, char *failed);

// Opens the entry `name` (a name alone) of the folder held open as `folder`
// through that handle, never by a path: a held folder that was emptied and
// made a junction where it stands leads nowhere else. The entry is opened as
// itself (a link is not followed); a folder is refused. `disposition` is
// OPEN_EXISTING or OPEN_ALWAYS. The handle, synchronous as CreateFile's, or
// INVALID_HANDLE_VALUE with the last error set. The caller checks what it
// opened through the handle.
HANDLE OpenInHeldFolder(HANDLE folder, const char *name, DWORD access, DWORD share, DWORD disposition);

// Marks the file open as `h` (with DELETE) to go when that handle closes:
// the file checked through it, whatever its name leads to by then. 1, or 0
// with the last error set.
int DeleteWhenClosed(HANDLE h);

// Marks the entry open as `h` (as itself, with DELETE) to go when that handle
// closes, when it is a link or junction, or a file with other names: only
// this name goes, what it leads to or shares stays as it is. 1; or 0 with the
// last error set (ERROR_ACCESS_DENIED for a folder or a file of one name).
int RemoveSharedName(HANDLE h);
// The same for the entry at `path`, opened as itself (a junction too) only
// for this: a name a user may have left where the program makes its own file.
int RemoveSharedNameAt(const char *path);

// Opens the file `name` of the held folder as OpenInHeldFolder does, as
// itself and under this one name. A file that shares its data with other
// names is not kept: its name here goes and the open is made again, so that
// a fresh file takes it (or, with OPEN_EXISTING, none is found). The handle
// and, when `size` is not NULL, the file's size; or INVALID_HANDLE_VALUE with
// the last error set (ERROR_ACCESS_DENIED for a folder, a link, or a shared
// name that could not go).
HANDLE OpenOwnFileInHeldFolder(HANDLE folder, const char *name, DWORD access, DWORD share, DWORD disposition,
                               ULONGLONG *size);
