#include "process_start.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "signal_cleanup.h"
#include "standard_streams.h"

namespace {

// A standard descriptor closed by the caller would be taken by the next
// file opened, the configuration itself, and a line printed meanwhile
// would land in it: each is opened on /dev/null first, or, where that
// cannot be opened, on a handle that takes no byte.
void FillStandardDescriptors()
{
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		if (fd == STDOUT_FILENO)
			NoteOutputGone(std::strerror(EBADF));
		if (open("/dev/null", O_RDWR | O_NOCTTY) != fd)
			(void)open("/", O_PATH | O_DIRECTORY);
	}
}

} // namespace

// The shell has formed the arguments already; they reach the program as its
// user typed them. A file-size limit would otherwise kill the process in the
// middle of a write with nothing said, and a reader that went away would
// kill it on its outcome line: ignored, the write fails and the run reports
// it.
void StartProcess(int * /*argc*/, char *** /*argv*/)
{
	FillStandardDescriptors();
	// Cannot fail for these signals.
	(void)std::signal(SIGXFSZ, SIG_IGN);
	(void)std::signal(SIGPIPE, SIG_IGN);
	InstallSignalCleanup();
}
