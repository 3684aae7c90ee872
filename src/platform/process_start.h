// What the process sets up before the conversion runs.
#pragma once

// Replaces *argc and *argv with the arguments of the command line as the
// platform forms them: blanks and tabs separate them, double quotes group a
// name with blanks and are dropped, wildcards are not expanded, and every
// argument is UTF-8. Where the C runtime already hands them over this way,
// leaves them alone. Also makes a write beyond the file-size limit, or to a
// pipe nobody reads, fail like any other write instead of killing the
// process; gives closed standard streams a harmless handle before any file
// is opened; and installs what polite signals do (signal_cleanup.h).
void StartProcess(int *argc, char ***argv);
