#pragma once
#include <sim_crt.h>
