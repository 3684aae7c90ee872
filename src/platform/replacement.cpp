#include "replacement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// Room kept for the suffix of a temporary name within NAME_MAX.
constexpr std::size_t kTempSuffixRoom = 40;
constexpr int kTempAttempts = 16;

// Length of the directory part of path, slash excluded; -1 when none.
long DirectoryLength(const char *path)
{
	const char *slash = std::strrchr(path, '/');
	if (slash == nullptr)
		return -1;
	return slash == path ? 1 : slash - path;
}

// Writes into r->temp a fresh, unpredictable name beside the target, named
// after it so that one left behind by a killed run is easy to recognise.
bool MakeTempName(Replacement *r)
{
	unsigned char random[8];
	if (getrandom(random, sizeof random, 0) != sizeof random)
		return false;
	const char *base = std::strrchr(r->target, '/');
	base = base == nullptr ? r->target : base + 1;
	long dirLen = base - r->target;
	int baseLen = static_cast<int>(std::strlen(base));
	if (baseLen > NAME_MAX - static_cast<int>(kTempSuffixRoom))
		baseLen = NAME_MAX - static_cast<int>(kTempSuffixRoom);
	int n = std::snprintf(
	        r->temp, sizeof r->temp,
	        "%.*s%.*s.HOARDIX_UPD-%02x%02x%02x%02x%02x%02x%02x%02x.tmp",
	        static_cast<int>(dirLen), r->target, baseLen, base, random[0],
	        random[1], random[2], random[3], random[4], random[5],
	        random[6], random[7]);
	return n > 0 && static_cast<std::size_t>(n) < sizeof r->temp;
}

// Makes the rename itself durable. The rename has happened whatever this
// returns, so its failure is not the caller's concern.
void SyncDirectory(const char *target)
{
	char dir[PATH_MAX];
	long len = DirectoryLength(target);
	if (len < 0) {
		std::strcpy(dir, ".");
	} else {
		std::memcpy(dir, target, static_cast<std::size_t>(len));
		dir[len] = '\0';
	}
	int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return;
	fsync(fd);
	close(fd);
}

mode_t NewFileMode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

} // namespace

int BeginReplacement(Replacement *r)
{
	for (int attempt = 0; attempt < kTempAttempts; attempt++) {
		if (!MakeTempName(r)) {
			errno = ENAMETOOLONG;
			return -1;
		}
		int fd =
		        open(r->temp,
		             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
		             0600);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

int CommitReplacement(Replacement *r, int fd)
{
	mode_t mode =
	        r->targetExists ? r->targetStat.st_mode & 07777 : NewFileMode();
	bool ok = fsync(fd) == 0;
	// Owner first: changing it may clear set-id bits that fchmod restores.
	// Only a privileged process may give a file away; others keep their
	// own, as with any file they write.
	if (ok && r->targetExists &&
	    fchown(fd, r->targetStat.st_uid, r->targetStat.st_gid) != 0 &&
	    errno != EPERM)
		ok = false;
	if (ok && fchmod(fd, mode) != 0)
		ok = false;
	int saved = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		saved = errno;
	}
	if (ok && rename(r->temp, r->target) != 0) {
		ok = false;
		saved = errno;
	}
	if (!ok) {
		unlink(r->temp);
		errno = saved;
		return -1;
	}
	SyncDirectory(r->target);
	return 0;
}

void AbortReplacement(Replacement *r, int fd)
{
	close(fd);
	unlink(r->temp);
}
