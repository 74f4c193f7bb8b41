// Whether a folder or file that the monitor runs programs or scripts from
// (as LocalSystem), or a folder on the way down to it, is out of reach of
// anyone but SYSTEM, the administrators and TrustedInstaller.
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

// 1 when the file or folder open as `h` is no reparse point (a junction or
// link leads elsewhere), is owned by SYSTEM, Administrators or
// TrustedInstaller, and no allow entry of its DACL, of whatever type, gives
// anyone else one of `rights`; else 0. Read through the handle: the object
// tested is the one held.
int IsOpenFileProtected(HANDLE h, ACCESS_MASK rights);
