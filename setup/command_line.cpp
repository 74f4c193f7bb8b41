/*
 * Builds Setup's command-line strings from argv, skipping the program name. One form is plainly
 * joined and cut at 511 characters; the other is re-quoted and keeps whole arguments only. Both
 * use the 511-character limit, so the NUL always fits in the 512-byte buffers.
 */
#include <string.h>

#include <string>

#include "setup/command_line.h"

namespace {

const size_t kLimit = 511;

// The argument as the runtime's parser gives it back: quotes around it, and
// backslashes doubled where they precede a quote.
std::string quote(const char *arg) {
  // An argument that is not empty and has no blank, tab, newline, vertical tab or quote passes
  // unchanged; an empty one becomes a pair of quotes.
  if (*arg && !strpbrk(arg, " \t\n\v\"")) return arg;
  std::string out = "\"";
  for (const char *p = arg;; ++p) {
    size_t backslashes = 0;
    while (*p == '\\') {
      ++p;
      ++backslashes;
    }
    if (!*p) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (*p == '"') {
      // Before a quote, n backslashes become 2n+1: a"b becomes "a\"b".
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out.push_back(*p);
  }
  out.push_back('"');
  return out;
}

}  // namespace

void JoinArguments(int argc, char **argv, char *joined) {
  size_t used = 0;
  joined[0] = 0;
  for (int i = 1; i < argc && used < kLimit; ++i) {
    for (const char *p = argv[i]; *p && used < kLimit; ++p) joined[used++] = *p;
    // At the limit the blank is dropped, so the text may end partway through an argument.
    if (used < kLimit) joined[used++] = ' ';
  }
  joined[used] = 0;
}

int QuoteArguments(int argc, char **argv, char *quoted) {
  std::string out;
  int left_out = 0;
  for (int i = 1; i < argc; ++i) {
    std::string quoted_arg = quote(argv[i]) + " ";
    // A long argument is skipped, but later shorter ones may still fit, so the output can have
    // gaps.
    if (out.size() + quoted_arg.size() > kLimit) {
      ++left_out;
      continue;
    }
    out += quoted_arg;
  }
  memcpy(quoted, out.c_str(), out.size() + 1);
  return left_out;
}
