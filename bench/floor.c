/*
 * The floor of one conversion: the system calls that replacing a small file
 * safely cannot do without, on the same files, and nothing else. Reads the
 * first block of FILE, writes BYTES bytes to a new file beside it, flushes
 * it, renames it over FILE and flushes the directory.
 *
 * usage: floor FILE BYTES
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char block[8192];

int main(int argc, char **argv)
{
	char temp[4096];
	size_t bytes;
	int fd, dir;

	if (argc != 3)
		return 2;
	bytes = strtoul(argv[2], NULL, 10);
	if (bytes > sizeof block)
		return 2;
	snprintf(temp, sizeof temp, "%s.floor.tmp", argv[1]);

	if ((fd = open(argv[1], O_RDONLY)) < 0 || read(fd, block, sizeof block) < 0)
		return 1;
	close(fd);

	memset(block, 'x', bytes);
	if ((fd = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0 ||
	    write(fd, block, bytes) != (ssize_t)bytes || fsync(fd) != 0 ||
	    close(fd) != 0 || rename(temp, argv[1]) != 0)
		return 1;
	if ((dir = open(".", O_RDONLY | O_DIRECTORY)) < 0 || fsync(dir) != 0)
		return 1;
	close(dir);
	return 0;
}
