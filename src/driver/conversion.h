// The run sequence of one conversion.
#pragma once

// Converts the configuration file named by argv[1] in place, printing one
// line that tells the outcome. Always returns the exit status 0.
int RunConversion(int argc, char **argv);
