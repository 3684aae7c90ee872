// The argument list as the program should see it.
#pragma once

// Replaces *argc and *argv with the arguments of the command line as the
// platform forms them: blanks and tabs separate them, double quotes group a
// name with blanks and are dropped, wildcards are not expanded, and every
// argument is UTF-8. Where the C runtime already hands them over this way,
// leaves them alone.
void UseProgramArguments(int *argc, char ***argv);
