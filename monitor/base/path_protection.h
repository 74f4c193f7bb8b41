// Whether a folder or file that the monitor runs programs or scripts from
// (as LocalSystem) is out of reach of anyone but SYSTEM and the
// administrators.
#pragma once

// 1 when the path is no reparse point (a junction or link could be pointed
// elsewhere after the test), is owned by SYSTEM or Administrators, and no
// allow entry of its DACL, of whatever type, lets anyone else write to it,
// replace it or change its security; else 0.
int IsProtectedFromOthers(const char *path);
