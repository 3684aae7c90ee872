#include "process_start.h"

#include <csignal>
#include <cstdio>
#include <cstring>

// The shell has formed the arguments already; they reach the program as its
// user typed them. A file-size limit would otherwise kill the process in the
// middle of a write with nothing said; ignored, the write fails and the run
// reports it.
void StartProcess(int * /*argc*/, char *** /*argv*/)
{
	// Cannot fail for this signal.
	(void)std::signal(SIGXFSZ, SIG_IGN);
}
