// Message boxes, answered by the machine, and the system default locale.
//
// "message_box_answers": [6, 7, ...] answers the boxes of the machine in the
// order they are shown (IDYES, IDNO, ...), whatever process shows them. A box
// with only an OK button answers IDOK once the list is used up; any other box
// then fails (0), as a box that cannot be shown. Every box is recorded
// ("message_boxes"): its text and caption as hex of their bytes (they are in
// the program's code page), "caption": null for none, the type flags, whether
// it had an owner window, and the answer.
// "system_lcid": 2052 sets the system default locale (1033 by default).
#include <windows.h>

#include "sim/core/sim_core.h"

using namespace sim;

namespace {

std::string hex_of(const char *s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
    out.push_back(digits[*p >> 4]);
    out.push_back(digits[*p & 15]);
  }
  return out;
}

// The next answer of the machine's list, or nothing when it is used up.
std::optional<int> next_answer() {
  std::string dir = machine_dir();
  json answers = description().value("message_box_answers", json::array());
  FileLock lock(dir + "/message_boxes.lock");
  json state = read_json(dir + "/message_boxes.json", json::object());
  size_t shown = state.value("shown", size_t(0));
  state["shown"] = shown + 1;
  write_json(dir + "/message_boxes.json", state);
  if (shown < answers.size()) return answers[shown].get<int>();
  return std::nullopt;
}

}  // namespace

extern "C" {

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  int answer = 0;
  if (auto e = fault("messagebox.show")) {
    set_error(*e);
  } else if (auto a = next_answer()) {
    answer = *a;
  } else if ((type & 0xF) == MB_OK) {
    answer = IDOK;
  } else {
    set_error(ERROR_NOT_ENOUGH_MEMORY);
  }
  append_record("message_boxes", {{"text_hex", hex_of(text ? text : "")},
                                  {"text", to_utf8(from_ansi(text ? text : ""))},
                                  {"caption_hex", caption ? json(hex_of(caption)) : json(nullptr)},
                                  {"type", type},
                                  {"owner", owner != nullptr},
                                  {"answer", answer}});
  return answer;
}

LCID WINAPI GetSystemDefaultLCID(void) { return description().value("system_lcid", 1033u); }

}  // extern "C"
