// The file layer's system calls on POSIX systems.
//
// Sharing modes become advisory flock(2) locks taken without waiting: "deny
// write" is a shared lock, "deny read" and "deny read-write" an exclusive
// one, so a conflicting open fails like any other open.
//
// A replacement writes a temporary file beside the target and renames it
// over the target once it is on disk, holding the target's lock meanwhile.
// A file with several links, or in a directory where no new file can be
// made, is emptied and rewritten in place instead, so that every link sees
// the new content.
#include "os_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Rounds of open, lock and check before a file that keeps being replaced
// under us is given up as busy.
constexpr int kLockRounds = 8;
// Room kept for the suffix of a temporary name within NAME_MAX.
constexpr int kTempSuffixRoom = 40;
constexpr int kTempAttempts = 16;

struct Replacement {
	char target[PATH_MAX];  // the file to replace, symbolic links resolved
	char temp[PATH_MAX];    // the new content, beside it; "" when in place
	int lockFd;             // the target, open and locked; -1 if missing
	struct stat targetStat; // what the new file takes over
};

Replacement replacements[kOsMaxReplacements];

OsError ErrorFrom(int err, OsError fallback)
{
	switch (err) {
	case ENOENT:
	case ENOTDIR:
		return OsError::kNotFound;
	case EACCES:
	case EPERM:
	case EROFS:
	case EISDIR:
	case ETXTBSY:
		return OsError::kAccessDenied;
	case EWOULDBLOCK:
		return OsError::kSharing;
	case EMFILE:
	case ENFILE:
		return OsError::kTooManyFiles;
	case ENOSPC:
	case EDQUOT:
	case EFBIG:
		return OsError::kDiskFull;
	default:
		return fallback;
	}
}

int LockFor(OsSharing sharing)
{
	switch (sharing) {
	case OsSharing::kDenyWrite:
		return LOCK_SH;
	case OsSharing::kDenyRead:
	case OsSharing::kDenyReadWrite:
		return LOCK_EX;
	case OsSharing::kDenyNone:
		break;
	}
	return 0;
}

// Opens path and takes the lock, then makes sure that the path still names
// the locked file: a lock on a file that was meanwhile replaced by a rename
// protects nothing, so the open starts over. *held describes the file.
OsError OpenLocked(const char *path, int oflags, int lock, int *fdOut,
                   struct stat *held, bool *created)
{
	for (int round = 0; round < kLockRounds; round++) {
		// Only an open that may create the file needs to know whether
		// it did.
		bool existed =
		        (oflags & O_CREAT) == 0 || access(path, F_OK) == 0;
		int fd = open(path, oflags | O_CLOEXEC | O_NOCTTY, 0666);
		if (fd < 0)
			return ErrorFrom(errno, OsError::kOther);
		int rc = lock == 0 ? 0 : flock(fd, lock | LOCK_NB);
		while (rc != 0 && errno == EINTR)
			rc = flock(fd, lock | LOCK_NB);
		struct stat named;
		if (rc != 0 || fstat(fd, held) != 0) {
			OsError err = ErrorFrom(errno, OsError::kSharing);
			close(fd);
			return err;
		}
		if (lock != 0 &&
		    (stat(path, &named) != 0 || named.st_dev != held->st_dev ||
		     named.st_ino != held->st_ino)) {
			close(fd);
			continue;
		}
		*fdOut = fd;
		*created = !existed;
		return OsError::kNone;
	}
	return OsError::kSharing;
}

// Sets up r->target: the file that path names, through any symbolic links,
// so that a link stays a link and the file it points to is replaced.
bool ResolveTarget(const char *path, Replacement *r)
{
	struct stat st;
	if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
		return realpath(path, r->target) != nullptr;
	std::size_t len = std::strlen(path);
	if (len >= sizeof r->target)
		return false;
	std::memcpy(r->target, path, len + 1);
	return true;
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
	int dirLen = static_cast<int>(base - r->target);
	int baseLen = static_cast<int>(std::strlen(base));
	if (baseLen > NAME_MAX - kTempSuffixRoom)
		baseLen = NAME_MAX - kTempSuffixRoom;
	int n = std::snprintf(
	        r->temp, sizeof r->temp,
	        "%.*s%.*s.HOARDIX_UPD-%02x%02x%02x%02x%02x%02x%02x%02x.tmp",
	        dirLen, r->target, baseLen, base, random[0], random[1],
	        random[2], random[3], random[4], random[5], random[6],
	        random[7]);
	return n > 0 && static_cast<std::size_t>(n) < sizeof r->temp;
}

int CreateTemp(Replacement *r)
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

// Whether a failure to create a file tells that the directory takes no new
// names, rather than that the system ran short of something: only then may
// the file be rewritten in place, which a shortage would destroy.
bool DirectoryRefusesNewFiles(int err)
{
	return err == EACCES || err == EPERM || err == EROFS || err == ENOENT ||
	       err == ENAMETOOLONG;
}

// Makes the rename itself durable. The rename has happened whatever this
// finds, so its failure is nobody's concern.
void SyncDirectory(const char *target)
{
	char dir[PATH_MAX];
	const char *slash = std::strrchr(target, '/');
	if (slash == nullptr) {
		std::strcpy(dir, ".");
	} else {
		std::size_t len = slash == target ? 1 : slash - target;
		std::memcpy(dir, target, len);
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

// Gives the new file the target's owner and permissions, flushes it and
// renames it over the target.
bool PutInPlace(Replacement *r, int fd)
{
	bool existed = r->lockFd >= 0;
	mode_t mode = existed ? r->targetStat.st_mode & 07777 : NewFileMode();
	bool ok = fsync(fd) == 0;
	// Owner first: changing it may clear set-id bits that fchmod restores.
	// Only a privileged process may give a file away; others keep it as
	// their own, as with any file they write.
	if (ok && existed &&
	    fchown(fd, r->targetStat.st_uid, r->targetStat.st_gid) != 0 &&
	    errno != EPERM)
		ok = false;
	ok = ok && fchmod(fd, mode) == 0;
	int saved = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		saved = errno;
	}
	if (ok && rename(r->temp, r->target) != 0) {
		ok = false;
		saved = errno;
	}
	errno = saved;
	return ok;
}

} // namespace

OsError OsOpen(const OsOpenRequest &request, OsHandle *handle, bool *created)
{
	int oflags = request.access == OsAccess::kRead    ? O_RDONLY
	             : request.access == OsAccess::kWrite ? O_WRONLY
	                                                  : O_RDWR;
	if (request.createIfNew)
		oflags |= O_CREAT;
	if (request.createIfNew && request.failIfExists)
		oflags |= O_EXCL;
	int fd = -1;
	struct stat held;
	OsError err = OpenLocked(request.path, oflags, LockFor(request.sharing),
	                         &fd, &held, created);
	if (err != OsError::kNone)
		return err;
	// Emptied only now, under the lock: truncating before it would destroy
	// a file that another process holds.
	if (request.emptyIfExists && !*created && ftruncate(fd, 0) != 0) {
		err = ErrorFrom(errno, OsError::kOther);
		close(fd);
		return err;
	}
	*handle = fd;
	return OsError::kNone;
}

OsError OsBeginReplace(int slot, const char *path, OsHandle *handle,
                       bool *created)
{
	Replacement *r = &replacements[slot];
	r->temp[0] = '\0';
	r->lockFd = -1;
	if (!ResolveTarget(path, r))
		return OsError::kOther;

	// Opening the target itself checks that it may be written, so a
	// read-only file is refused as it would be without the replacement.
	// A missing one is left to the rename to create.
	OsError err = OpenLocked(r->target, O_WRONLY, LOCK_EX, &r->lockFd,
	                         &r->targetStat, created);
	if (err == OsError::kNotFound &&
	    (access(r->target, F_OK) == 0 || errno != ENOENT))
		return err; // not a missing file but a path that cannot be used
	if (err != OsError::kNone && err != OsError::kNotFound)
		return err;
	*created = r->lockFd < 0;

	bool inPlace = r->lockFd >= 0 && (!S_ISREG(r->targetStat.st_mode) ||
	                                  r->targetStat.st_nlink > 1);
	int fd = inPlace ? -1 : CreateTemp(r);
	if (fd >= 0) {
		*handle = fd;
		return OsError::kNone;
	}
	r->temp[0] = '\0';
	if (!inPlace && !DirectoryRefusesNewFiles(errno)) {
		err = ErrorFrom(errno, OsError::kOther);
		if (r->lockFd >= 0)
			close(r->lockFd);
		return err;
	}
	if (r->lockFd < 0) {
		// No room for a new file beside it: create it directly.
		OsOpenRequest create = {r->target,
		                        OsAccess::kWrite,
		                        OsSharing::kDenyReadWrite,
		                        true,
		                        false,
		                        false};
		return OsOpen(create, handle, created);
	}
	if (ftruncate(r->lockFd, 0) != 0) {
		err = ErrorFrom(errno, OsError::kOther);
		close(r->lockFd);
		return err;
	}
	*handle = r->lockFd;
	r->lockFd = -1; // in place: the handle is the target itself
	return OsError::kNone;
}

OsError OsFinishReplace(int slot, OsHandle handle, bool keep)
{
	Replacement *r = &replacements[slot];
	auto fd = static_cast<int>(handle);
	OsError err = OsError::kNone;
	if (r->temp[0] == '\0') {
		// Rewritten in place: only flushing is left.
		if (!keep) {
			close(fd);
			return OsError::kWriteFault;
		}
		return OsSyncAndClose(handle);
	}
	if (!keep) {
		close(fd);
		unlink(r->temp);
		err = OsError::kWriteFault;
	} else if (!PutInPlace(r, fd)) {
		err = ErrorFrom(errno, OsError::kWriteFault);
		unlink(r->temp);
	} else {
		SyncDirectory(r->target);
	}
	// The lock is held until the new file stands in the old one's place.
	if (r->lockFd >= 0)
		close(r->lockFd);
	return err;
}

OsError OsRead(OsHandle handle, void *buffer, std::size_t size,
               std::size_t *got)
{
	for (;;) {
		ssize_t n = read(static_cast<int>(handle), buffer, size);
		if (n >= 0) {
			*got = static_cast<std::size_t>(n);
			return OsError::kNone;
		}
		if (errno != EINTR)
			return ErrorFrom(errno, OsError::kReadFault);
	}
}

OsError OsWrite(OsHandle handle, const void *buffer, std::size_t size)
{
	const auto *p = static_cast<const unsigned char *>(buffer);
	while (size > 0) {
		ssize_t n = write(static_cast<int>(handle), p, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return ErrorFrom(errno, OsError::kWriteFault);
		p += n;
		size -= static_cast<std::size_t>(n);
	}
	return OsError::kNone;
}

OsError OsSyncAndClose(OsHandle handle)
{
	auto fd = static_cast<int>(handle);
	OsError err = OsError::kNone;
	if (fsync(fd) != 0)
		err = ErrorFrom(errno, OsError::kWriteFault);
	if (close(fd) != 0 && err == OsError::kNone)
		err = ErrorFrom(errno, OsError::kWriteFault);
	return err;
}

void OsClose(OsHandle handle)
{
	close(static_cast<int>(handle));
}
