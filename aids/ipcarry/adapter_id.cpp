// The check of an adapter identifier read from the registry.
#include <ctype.h>

#include "aids/ipcarry/ipcarry.h"

bool is_adapter_guid(const char *text) {
  static const char kForm[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  for (size_t i = 0; kForm[i]; ++i) {
    bool ok = kForm[i] == 'x' ? isxdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == kForm[i];
    if (!ok) return false;
  }
  return text[sizeof(kForm) - 1] == 0;
}
