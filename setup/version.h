// Setup's own version, as its version resource carries it.
#pragma once

#define SETUP_VERSION_NUMBERS 2, 5, 0, 136
#define SETUP_PRODUCT_VERSION "2.5.0.136"
