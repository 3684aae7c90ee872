/*
 * Passes the text unchanged to write(2), looping until the descriptor has taken every byte or a
 * call fails.
 */
#include "standard_streams.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

bool SysWriteStandard(StandardStream stream, const char *bytes,
                      std::size_t size, const char **why)
{
	int fd = stream == StandardStream::kOutput ? STDOUT_FILENO
	                                           : STDERR_FILENO;
	while (size > 0) {
		ssize_t n = write(fd, bytes, size);
		if (n < 0 && errno == EINTR)
			continue;
		// Zero sets no errno and retrying could loop forever, so it is reported as EIO.
		if (n <= 0) {
			*why = std::strerror(n < 0 ? errno : EIO);
			return false;
		}
		bytes += n;
		size -= static_cast<std::size_t>(n);
	}
	return true;
}
