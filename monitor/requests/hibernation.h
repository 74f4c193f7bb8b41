// The hibernation handshake: the host asks in control/zyr/hibernate_flag, the
// tray program is told through the hibernation section and hands back the
// user's decision, and the monitor answers in control/choose_flag.
#pragma once
#include <windows.h>

#include "xenstore/xenbus.h"

// Set when a request arrived while the tray program runs; cleared once the
// section says "hibernate_ready".
extern volatile LONG g_hibernateFlag;

// Thread body; the argument is the connection that watches
// control/zyr/hibernate_flag. Ends when a wait fails.
unsigned __stdcall do_watch_hibernation(void *watch_connection);
// Thread body without argument; runs until the process ends.
unsigned __stdcall create_hibernation_mapping_thread(void *unused);
// Handles one event of control/zyr/hibernate_flag, read on h.
void HandleHibernateRequest(xenbus_handle h);

// What the mapping thread last logged of a choice it could not act on, so
// that a choice that stays the same is logged once.
struct ChoiceLog {
  char last[64];
  BOOL logged;
};
// One one-second check of the hibernation section under its mutex; the
// store is read and written after the mutex is released. FALSE when the
// mutex could not be had.
BOOL HibernationTick(HANDLE mutex, volatile char *view, xenbus_handle h, ChoiceLog *log);
