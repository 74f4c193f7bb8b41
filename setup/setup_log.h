// The installer log: "hollinpack.log" directly in the Program Files folder
// ("C:\Program Files (x86)" on 64-bit Windows).
#pragma once

// Appends one line "<local time> : [Setup] <message>\r\n"; the message is cut
// to 511 characters. A log that is a link or another name of a file is not
// written. Failures are silent apart from a line on standard output.
void WriteSetupLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
