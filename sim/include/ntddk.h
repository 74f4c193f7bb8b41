/* The kernel subset of the sim; everything the driver uses is in wdm.h. */
#pragma once
#include <wdm.h>
