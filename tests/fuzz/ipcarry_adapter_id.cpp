// ipcarry's check of an adapter identifier read from the registry before it
// goes into a key path: only "{8-4-4-4-12}" hex digits pass, so no text can
// name another key.
#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "aids/ipcarry/ipcarry.h"
#include "tests/fuzz/support/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  // Exactly the text and its NUL, so that a read past them is caught.
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  memcpy(copy.get(), text.c_str(), text.size() + 1);
  bool ok = is_adapter_guid(copy.get());

  static const char kForm[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  bool expected = text.size() == sizeof(kForm) - 1;
  for (size_t i = 0; expected && i < text.size(); ++i)
    expected = kForm[i] == 'x' ? isxdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == kForm[i];
  FUZZ_CHECK(ok == expected);
  if (ok) FUZZ_CHECK(text.find_first_of("\\/.%") == std::string::npos);
  return 0;
}
