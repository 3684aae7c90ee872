// A stand-in for a build that ignores what fsync says: the data is asked
// to disk, and every failure is taken for success. The I/O sweep must
// catch a program that behaves so.
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fsync(int fd)
{
	(void)syscall(SYS_fsync, fd);
	return 0;
}

extern "C" int fdatasync(int fd)
{
	(void)syscall(SYS_fdatasync, fd);
	return 0;
}
