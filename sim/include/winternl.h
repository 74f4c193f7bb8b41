/* The native file information the product sets through ntdll, which it
 * looks up at run time: a rename of an open file or folder through its
 * handle (FileRenameInformation), and its deletion once closed
 * (FileDispositionInformation). */
#pragma once
#include <windows.h>

typedef struct _IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef enum _FILE_INFORMATION_CLASS {
  FileRenameInformation = 10,
  FileDispositionInformation = 13
} FILE_INFORMATION_CLASS;

/* FileName holds FileNameLength bytes: a name alone renames the entry in its
 * own folder. */
typedef struct _FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
} FILE_RENAME_INFORMATION, *PFILE_RENAME_INFORMATION;

typedef struct _FILE_DISPOSITION_INFORMATION {
  BOOLEAN DoDeleteFile;
} FILE_DISPOSITION_INFORMATION, *PFILE_DISPOSITION_INFORMATION;

SIM_BEGIN_C
NTSTATUS WINAPI NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                     ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);
ULONG WINAPI RtlNtStatusToDosError(NTSTATUS Status);
SIM_END_C
