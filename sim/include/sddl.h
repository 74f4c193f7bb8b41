/* Security descriptors from their string form. The machine understands an
 * owner (O:SY, O:BA, ...) and a DACL of allow entries (D:P(A;OICI;FA;;;SY)). */
#pragma once
#include <windows.h>

#define SDDL_REVISION_1 1

SIM_BEGIN_C
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR StringSecurityDescriptor,
                                                                 DWORD StringSDRevision,
                                                                 PSECURITY_DESCRIPTOR *SecurityDescriptor,
                                                                 PULONG SecurityDescriptorSize);
SIM_END_C
