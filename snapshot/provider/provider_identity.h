// The identity VSS knows the provider by. The requester names the provider id
// in every volume it adds; the provider registers all of it.
#pragma once
#include <windows.h>

// {B57190AF-454A-4DD0-8AFD-E57FACD5D9AF}
static const GUID kSnapsourceProviderId = {0xB57190AF, 0x454A, 0x4DD0, {0x8A, 0xFD, 0xE5, 0x7F, 0xAC, 0xD5, 0xD9, 0xAF}};
// {62AABAB7-961A-4984-A27A-1FB076333A36}
static const GUID CLSID_Provider = {0x62AABAB7, 0x961A, 0x4984, {0xA2, 0x7A, 0x1F, 0xB0, 0x76, 0x33, 0x3A, 0x36}};
// {0C02BD86-28D8-4F63-A330-3F8FE3B1CF34}
static const GUID LIBID_SnapsourceLib = {0x0C02BD86, 0x28D8, 0x4F63, {0xA3, 0x30, 0x3F, 0x8F, 0xE3, 0xB1, 0xCF, 0x34}};
// {D8FF08C9-5AB7-4203-8AE0-089B56D01747}
static const GUID IID_IProvider = {0xD8FF08C9, 0x5AB7, 0x4203, {0x8A, 0xE0, 0x08, 0x9B, 0x56, 0xD0, 0x17, 0x47}};
// {90561D4F-0472-4FBC-B738-3D26341045F3}
static const GUID kSnapsourceProviderVersionId = {
    0x90561D4F, 0x0472, 0x4FBC, {0xB7, 0x38, 0x3D, 0x26, 0x34, 0x10, 0x45, 0xF3}};

#define SNAPSOURCE_PROVIDER_NAME L"VSS Tq Provider"
#define SNAPSOURCE_PROVIDER_VERSION L"6.3.9600.17336"
#define SNAPSOURCE_APPID L"{011697B7-DD02-45C3-804B-1CCCBB191E18}"
#define SNAPSOURCE_CLSID_TEXT L"{62AABAB7-961A-4984-A27A-1FB076333A36}"
#define SNAPSOURCE_LIBID_TEXT L"{0C02BD86-28D8-4F63-A330-3F8FE3B1CF34}"
