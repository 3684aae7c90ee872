/*
 * The floor of one conversion: the system calls that replacing a small file
 * safely, with a backup, cannot do without, on the same files, and nothing
 * else. Reads the first block of FILE, writes the labelled content (the
 * bytes of labelled.h, which run.sh makes from the expected result) to a
 * new file beside it and flushes it, links FILE to FILE.bak, renames the
 * new file over FILE, flushes the directory and prints the outcome line.
 *
 * usage: floor FILE
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char labelled[] = {
#include "labelled.h"
};
static const char outcome[] = "Conversion successful\n";
static char block[8192];

int main(int argc, char **argv)
{
	char temp[4096], backup[4096];
	int fd, dir;

	if (argc != 2)
		return 2;
	snprintf(temp, sizeof temp, "%s.floor.tmp", argv[1]);
	snprintf(backup, sizeof backup, "%s.bak", argv[1]);

	if ((fd = open(argv[1], O_RDONLY)) < 0 || read(fd, block, sizeof block) < 0)
		return 1;
	close(fd);

	if ((fd = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0 ||
	    write(fd, labelled, sizeof labelled) != (ssize_t)sizeof labelled ||
	    fsync(fd) != 0 || close(fd) != 0 || link(argv[1], backup) != 0 ||
	    rename(temp, argv[1]) != 0)
		return 1;
	if ((dir = open(".", O_RDONLY | O_DIRECTORY)) < 0 || fsync(dir) != 0)
		return 1;
	close(dir);
	return write(1, outcome, strlen(outcome)) == (ssize_t)strlen(outcome) ? 0 : 1;
}
