// The installer log: "hollinpack.log" directly in the Program Files folder
// ("C:\Program Files (x86)" on 64-bit Windows).
#pragma once

// Appends one line "<local time> : [Setup] <message>\r\n"; the message is cut
// to 511 characters. The line is dropped where a user could have changed the
// way to the log, or when it is a link or another name of a file. Failures
// are silent apart from a line on standard output.
void WriteSetupLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
