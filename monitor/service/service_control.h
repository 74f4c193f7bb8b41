// The service GuestWatch: installation, removal, its entry point and its
// control handler.
#pragma once
#include <windows.h>

#define GUESTWATCH_SERVICE_NAME "GuestWatch"

// Install, removal and uninstall print their outcome on the console.
void installService();
void addServiceDescription();
void removeOldService();
void uninstallService();
// The service's entry point; runs the monitoring, which never returns.
void WINAPI service_main(DWORD argc, LPSTR *argv);
// Stop and shutdown make the state stopped; shutdown also tells the host.
void WINAPI control_handler(DWORD control);
