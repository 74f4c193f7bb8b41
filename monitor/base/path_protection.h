// Whether a folder or file that the monitor runs programs or scripts from
// (as LocalSystem), and the way down to it, is out of reach of anyone but
// SYSTEM, the administrators and TrustedInstaller.
#pragma once

// 1 when the path is no reparse point (a junction or link could be pointed
// elsewhere after the test), is owned by SYSTEM, Administrators or
// TrustedInstaller, and no allow entry of its DACL, of whatever type, lets
// anyone else write to it, replace it or change its security; else 0.
int IsProtectedFromOthers(const char *path);
// 1 when no folder from the volume root of `path` ("X:\...", without a final
// backslash) down to its parent can be re-pointed by anyone but SYSTEM, the
// administrators and TrustedInstaller: none is a reparse point, each has one
// of them as owner, and no allow entry lets anyone else delete or rename it
// or a child, or change its security or owner. Adding new entries is left to
// others. Else 0, with the folder that failed into `failed` (MAX_PATH bytes)
// when not NULL; a path not on a drive fails as a whole.
int AreFoldersAboveProtected(const char *path, char *failed);
