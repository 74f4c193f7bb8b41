// The last command result: the value most recently written to
// control/zyr/command_result by the host-command thread, written again after
// a resume. Replaced as a whole, under a lock.
#pragma once
#include <stddef.h>

const size_t kCommandResultSize = 16;  // the longest signed 32-bit decimal and its NUL, with room

void SetLastCommandResult(const char *text);
// Copies the text into out (size bytes, cut to fit).
void GetLastCommandResult(char *out, size_t size);
