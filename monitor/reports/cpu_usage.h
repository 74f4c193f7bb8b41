// The CPU usage report: every logical processor's load in control/zyr/cpu
// (processors 0 to 99) and control/zyr/cpu1 (100 and up), and on request the
// privileged and user time in control/zyr/cpuusage. PDH is loaded at run time.
#pragma once
#include <windows.h>
#include <pdh.h>

#include "xenstore/xenbus.h"

struct CpuInfo {
  double loadPercent;
  char path[1024];
  PDH_HQUERY query;      // NULL when closed
  PDH_HCOUNTER counter;  // NULL when removed
  DWORD counterType;
  PDH_FMT_COUNTERVALUE value;
};

// Two heap strings the caller frees; cpu1 only with more than 100 processors.
struct CpuUsageText {
  char *cpu;
  char *cpu1;
};

extern HMODULE hPdhDll;
extern CpuInfo *pCpuInfoHeader;  // nCpuInfoCount records, or NULL
extern DWORD nCpuInfoCount;

// Active logical processors (the build's source): 0 on failure.
DWORD System_getNumOfProcessors();
// Loads pdh.dll and its seven entry points: 0, or -1 with nothing loaded.
int Cpu_loadDllAndFun();
// Looks up the entry points in hPdhDll: 0 when all were found, else -1.
int GetFunctionFromDll();
// Frees the library and forgets the entry points.
void Cpu_unloadDll();
// Allocates the zeroed table for the current processor count: 0 or -1.
int Cpu_allocCpuInfoHeader();
// Frees the table.
void Cpu_freeCpuInfoHeader();
// Opens a query and adds the processor time counter for the first count
// records: 0, or -1 at the first failure (what was opened stays open).
int OpenAllCpuCounter(DWORD count);
// Removes the counters and closes the queries of the first count records.
void CloseAllPdhQuery(DWORD count);
// Second sample of one record's query into loadPercent: 0 or -1.
int GetOneCpuUsage(CpuInfo *pCpuInfo);
// One collection over every processor: 0 with out filled, or -1 (nothing allocated).
int Cpu_getCpuUsageWithInterval(CpuUsageText *out);
// "privileged:user:none" as a heap string, or NULL.
char *Cpu_getTimePercentage();
// Writes the CPU keys: -1 for a NULL connection, else 0.
int WriteCpuUsage(xenbus_handle h);
