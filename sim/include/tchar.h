/*
 * Maps the generic-text names onto the narrow char functions and onto main.
 */
#pragma once
#include <winnt.h>
#define _tcslen strlen
#define _tcscpy strcpy
#define _tcscmp strcmp
#define _tcsicmp _stricmp
#define _stprintf sprintf
#define _tmain main
