// Files that a program started as LocalSystem runs or reads: kept where no
// one else can change them from their check until the program no longer
// needs them. A caller holds the folder (HoldSystemFolder), then the files in
// it (HoldSystemFile, WriteSystemFile, HoldSystemLog, each opened through the
// held folder's handle), and starts the program through process_start.h with
// the holder, which lets go at the right time (the holder alone lets go when
// its scope ends).
#pragma once
#include <windows.h>

#include <string.h>

// The folders from a volume root down to the held folder, and the files in it.
const int kSystemFilesRoom = 32;

struct SystemFiles {
  char folder[MAX_PATH];  // the held folder, "X:\..." without a final backslash
  HANDLE handles[kSystemFilesRoom];
  int count;
  int folders;     // handles[0 .. folders - 1] are the folders, the root first
  bool until_end;  // a held file is read by the program while it runs
  SystemFiles() : count(0), folders(0), until_end(false) { folder[0] = '\0'; }
  ~SystemFiles() { Release(); }
  SystemFiles(const SystemFiles &) = delete;
  SystemFiles &operator=(const SystemFiles &) = delete;
  // Takes over what `from` holds, which is left empty.
  void TakeOver(SystemFiles *from) {
    Release();
    memcpy(folder, from->folder, sizeof(folder));
    memcpy(handles, from->handles, sizeof(handles));
    count = from->count;
    folders = from->folders;
    until_end = from->until_end;
    from->count = 0;
    from->Release();
  }
  // Closes every held handle, the files before the folders; the holder is
  // empty again.
  void Release() {
    while (count > 0) CloseHandle(handles[--count]);
    folders = 0;
    until_end = false;
    folder[0] = '\0';
  }
};

// Holds the folder `folder` ("X:\...", without a final backslash) and every
// folder from its volume root down to it. Each is opened as itself (a
// junction is not followed) without delete sharing, so that none can be
// renamed, removed or replaced while held, and is tested through its handle:
// no reparse point, owned by an account common/protected_path trusts; the
// folder itself gives no one else a right to change what it holds, the
// folders above give none to re-point the way down. 1; or 0 with nothing
// held and the folder that failed (not there, or open to others) in `failed`
// (MAX_PATH bytes).
int HoldSystemFolder(const char *folder, SystemFiles *files, char *failed);

enum SystemFileUse {
  kProgramFile = 0,  // an image the system maps when it starts: held until then
  kReadWhileRunning = 1,  // a script: the program reads it by its path while it runs
  kOnlyOursMayWrite = 2,  // refused unless only the accounts common/protected_path trusts
                          // can have written it (no digest vouches for it)
};
// Holds the existing file `name` of the held folder without write or delete
// sharing, as itself (no reparse point). 1 with its handle (still the
// holder's) in *opened when not NULL and its full path in `path` (MAX_PATH
// bytes) when not NULL; or 0 with the last error set (ERROR_ACCESS_DENIED for
// a file that others could have written, or that is a link).
int HoldSystemFile(SystemFiles *files, const char *name, int use, char *path, HANDLE *opened);
// Writes `text` (less than 256 bytes) as the file `name` of the held folder,
// replacing what was there, and holds it, for reading only, without write or
// delete sharing until the program has ended; it must then hold `text`. A
// file that is a link, or has other names, is not written through. 1 with its
// full path in `path` (MAX_PATH bytes), or 0 with the last error.
int WriteSystemFile(SystemFiles *files, const char *name, const char *text, char *path);
// Holds the log `name` of the held folder, made when missing, that the
// program appends to by its path: shared for writing, never for deletion,
// until the program has ended. A link is refused. 1 with its full path in
// `path`, or 0 with the last error.
int HoldSystemLog(SystemFiles *files, const char *name, char *path);
