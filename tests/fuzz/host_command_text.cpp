// The host's control/zyr/command text through CheckArg: whatever the text, a
// command is accepted only with clean fields, a known type whose extension
// the name holds and the right digest, and the command line that runs it
// starts exactly the checked script in the command folder.
#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "monitor/requests/host_command.h"
#include "sim/win32/sim_win32.h"
#include "tests/fuzz/support/fake_device.h"

namespace {

void put_script(const char *path) {
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) fuzz::fail("cannot create the script");
  DWORD put = 0;
  WriteFile(f, "@echo fuzz\r\n", 12, &put, NULL);
  CloseHandle(f);
}

bool clean(const char *field, const char *refused) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(field); *p; ++p)
    if (*p < 0x20 || *p == 0x7F || strchr(refused, *p)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fuzz::enter_machine();
    CreateDirectoryA("C:\\Runbox", NULL);
    // Names the fuzzer can reach: "<bat><a.bat><...><digest>".
    put_script("C:\\Runbox\\a.bat");
    put_script("C:\\Runbox\\a.vbs");
    ready = true;
  }
  char buffer[kCommandBufferSize];
  size_t n = size < sizeof(buffer) - 1 ? size : sizeof(buffer) - 1;
  memcpy(buffer, data, n);
  buffer[n] = '\0';
  char *type = NULL, *file = NULL, *para = NULL;
  SystemFiles script;
  int r = CheckArg(buffer, &type, &file, &para, &script);
  FUZZ_CHECK(r >= kCommandAccepted && r <= kCommandDigest);
  FUZZ_CHECK((r == kCommandAccepted) == (script.count > script.folders));
  if (r != kCommandAccepted) return 0;
  script.Release();
  FUZZ_CHECK(clean(file, "<>\\/&|;$ \"%") && !strstr(file, ".."));
  FUZZ_CHECK(clean(para, "<>\\/&|;$?,*{}\"%"));
  FUZZ_CHECK((!strcmp(type, "bat") && strstr(file, ".bat")) || (!strcmp(type, "vbs") && strstr(file, ".vbs")) ||
             (!strcmp(type, "psl") && strstr(file, ".psl")));
  char line[kCommandBufferSize + MAX_PATH + 64];
  FUZZ_CHECK(FormCommandLine(file, para, line, sizeof(line)));
  FUZZ_CHECK(sim::cmd_script_path(line) == std::string("C:\\Runbox\\") + file);
  return 0;
}
