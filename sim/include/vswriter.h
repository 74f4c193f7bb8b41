/* Writer-side declarations; the backup types live in vss.h. */
#pragma once
#include <vss.h>
