// Setup's command line: the joined text its switches are searched in, and the
// arguments as passed on to an installer package.
#pragma once

// Every argument followed by one blank, at most 511 characters (the rest cut).
void JoinArguments(int argc, char **argv, char *joined /* 512 */);
// Every argument quoted again where it needs it (blanks, tabs, quotes, empty),
// each followed by one blank, so the package gets the arguments Setup got.
// Whole arguments only: those that no longer fit in 511 characters are left
// out. The number of arguments left out.
int QuoteArguments(int argc, char **argv, char *quoted /* 512 */);
