// Replacing a file without ever losing it: the new content goes to a
// temporary file beside the target, which is renamed over the target only
// once all of it is safely on disk. Used by the file layer alone.
#pragma once

#include <climits>
#include <sys/stat.h>

struct Replacement {
	char target[PATH_MAX]; // the file to replace, symbolic links resolved
	char temp[PATH_MAX];   // the temporary file beside it
	bool targetExists;
	struct stat targetStat; // what the new file takes over from the target
};

// Creates the temporary file for target, which targetStat describes when
// targetExists. Returns its descriptor, or -1 with errno set.
int BeginReplacement(Replacement *r);

// Makes the temporary file, written through fd, the target: flushes it to
// disk, gives it the target's permissions and owner, and renames it over the
// target. Closes fd. Returns 0, or -1 with errno set and the temporary file
// removed.
int CommitReplacement(Replacement *r, int fd);

// Closes fd and removes the temporary file: the target stays as it was.
void AbortReplacement(Replacement *r, int fd);
