// The run sequence of one conversion.
#pragma once

// Converts the configuration file named by argv[1] in place, printing one
// line that tells the outcome. Always returns the exit status 0.
int RunConversion(int argc, char **argv);

// Says on standard error when standard output could not take the outcome
// line (closed, or on a full disk): the one line is all a caller sees.
void CheckStandardOutput();
