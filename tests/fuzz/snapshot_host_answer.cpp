// The provider's reading of the host's answer in
// control/zyr/storage_snapshot_flag: "3" or the empty value is a snapshot
// taken, "1" a failed one, anything else no answer yet.
#include <stdint.h>

#include <string>

#include "snapshot/provider/provider.h"
#include "tests/fuzz/support/fake_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  value = value.substr(0, value.find('\0'));
  host_answer answer = HOST_NO_ANSWER;
  bool is_answer = read_host_answer(value.c_str(), &answer);
  if (value == "3" || value.empty()) {
    FUZZ_CHECK(is_answer && answer == HOST_SNAPSHOT_TAKEN);
  } else if (value == "1") {
    FUZZ_CHECK(is_answer && answer == HOST_SNAPSHOT_FAILED);
  } else {
    FUZZ_CHECK(!is_answer && answer == HOST_NO_ANSWER);
  }
  return 0;
}
