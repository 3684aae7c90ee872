// The file layer over POSIX.
//
// Sharing modes become advisory flock(2) locks taken without waiting: "deny
// write" is a shared lock, "deny read" and "deny read-write" an exclusive
// one, so a conflicting open fails like any other open. Reads and writes go
// through a buffer in the handle, since callers ask for one byte or one line
// at a time and the system should not pay a call for each.
//
// An open that replaces a file for writing with every other open denied does
// not empty the file: it writes a new file beside it and renames that over
// the file at the close, so that a failure or a crash at any instant leaves
// either the old content or the new one. Nobody can tell this from emptying
// the file, since the sharing mode keeps everyone else out meanwhile. A file
// with several links, or in a directory where no new file can be made, is
// emptied and rewritten in place instead, so that every link sees the new
// content.
#include "os2file.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "replacement.h"

namespace {

constexpr int kMaxHandles = 4;
constexpr std::size_t kBufferSize = 8192;
// Rounds of open, lock and check before a file that keeps being replaced
// under us is given up as busy.
constexpr int kLockRounds = 8;

enum class Use { kRead, kWrite, kReplace };

struct FileSlot {
	bool inUse;
	Use use;
	bool failed; // a write did not reach the file: never report success
	int fd;      // what reads and writes go to
	int lockFd;  // kReplace: the target, open and locked; else -1
	std::size_t fill; // bytes held in buf
	std::size_t next; // reading: next byte of buf to hand out
	unsigned char buf[kBufferSize];
	Replacement replacement; // kReplace only
};

FileSlot slots[kMaxHandles];

APIRET ErrorFromErrno(int err, APIRET fallback)
{
	switch (err) {
	case ENOENT:
	case ENOTDIR:
		return ERROR_FILE_NOT_FOUND;
	case EACCES:
	case EPERM:
	case EROFS:
	case EISDIR:
	case ETXTBSY:
		return ERROR_ACCESS_DENIED;
	case EWOULDBLOCK:
		return ERROR_SHARING_VIOLATION;
	case EMFILE:
	case ENFILE:
		return ERROR_TOO_MANY_OPEN_FILES;
	case ENOSPC:
	case EDQUOT:
	case EFBIG:
		return ERROR_DISK_FULL;
	default:
		return fallback;
	}
}

FileSlot *SlotOf(HFILE hf)
{
	if (hf < 1 || hf > kMaxHandles || !slots[hf - 1].inUse)
		return nullptr;
	return &slots[hf - 1];
}

int FreeSlot()
{
	for (int i = 0; i < kMaxHandles; i++)
		if (!slots[i].inUse)
			return i;
	return -1;
}

// Writes all of buf, resuming after short writes and interrupts.
int WriteAll(int fd, const unsigned char *buf, std::size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, buf, len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		buf += n;
		len -= static_cast<std::size_t>(n);
	}
	return 0;
}

APIRET Flush(FileSlot *s)
{
	if (s->fill == 0)
		return NO_ERROR;
	if (WriteAll(s->fd, s->buf, s->fill) != 0) {
		s->failed = true;
		return ErrorFromErrno(errno, ERROR_WRITE_FAULT);
	}
	s->fill = 0;
	return NO_ERROR;
}

int LockFor(ULONG share)
{
	switch (share) {
	case OPEN_SHARE_DENYWRITE:
		return LOCK_SH;
	case OPEN_SHARE_DENYREAD:
	case OPEN_SHARE_DENYREADWRITE:
		return LOCK_EX;
	default:
		return 0;
	}
}

// Opens path and takes the lock, then makes sure that the path still names
// the locked file: a lock on a file that was meanwhile replaced by a rename
// protects nothing, so the open starts over. On success *held describes the
// file; *created tells whether the open made it.
APIRET OpenLocked(const char *path, int oflags, int lock, int *fdOut,
                  struct stat *held, bool *created)
{
	for (int round = 0; round < kLockRounds; round++) {
		bool existed = access(path, F_OK) == 0;
		int fd = open(path, oflags | O_CLOEXEC | O_NOCTTY, 0666);
		if (fd < 0)
			return ErrorFromErrno(errno, ERROR_OPEN_FAILED);
		int rc = lock == 0 ? 0 : flock(fd, lock | LOCK_NB);
		while (rc != 0 && errno == EINTR)
			rc = flock(fd, lock | LOCK_NB);
		if (rc != 0) {
			APIRET err =
			        ErrorFromErrno(errno, ERROR_SHARING_VIOLATION);
			close(fd);
			return err;
		}
		struct stat named;
		if (fstat(fd, held) != 0) {
			APIRET err = ErrorFromErrno(errno, ERROR_OPEN_FAILED);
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
		return NO_ERROR;
	}
	return ERROR_SHARING_VIOLATION;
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

// Whether a failure to create a file tells that the directory takes no new
// names, rather than that the system ran short of something.
bool DirectoryRefusesNewFiles(int err)
{
	return err == EACCES || err == EPERM || err == EROFS || err == ENOENT ||
	       err == ENAMETOOLONG;
}

// The open of kReplace. Falls back to emptying the file in place where a
// replacement cannot keep what the file is.
APIRET OpenForReplace(const char *path, FileSlot *s, bool *created)
{
	Replacement *r = &s->replacement;
	if (!ResolveTarget(path, r))
		return ERROR_OPEN_FAILED;

	// Opening the target itself checks that it may be written, so a
	// read-only file is refused as it would be without the replacement.
	// A missing one is left to the rename to create.
	int lockFd = -1;
	APIRET rc = OpenLocked(r->target, O_WRONLY, LOCK_EX, &lockFd,
	                       &r->targetStat, created);
	r->targetExists = rc == NO_ERROR;
	if (rc != NO_ERROR && rc != ERROR_FILE_NOT_FOUND)
		return rc;
	if (rc == ERROR_FILE_NOT_FOUND &&
	    (access(r->target, F_OK) == 0 || errno != ENOENT))
		return rc; // not a missing file but a path that cannot be used

	bool inPlace = r->targetExists && (!S_ISREG(r->targetStat.st_mode) ||
	                                   r->targetStat.st_nlink > 1);
	int fd = inPlace ? -1 : BeginReplacement(r);
	if (fd < 0 && !inPlace && !DirectoryRefusesNewFiles(errno)) {
		// Out of space or descriptors: rewriting in place would lose
		// the file to the same shortage.
		rc = ErrorFromErrno(errno, ERROR_OPEN_FAILED);
		if (lockFd >= 0)
			close(lockFd);
		return rc;
	}
	if (fd >= 0) {
		s->use = Use::kReplace;
		s->fd = fd;
		s->lockFd = lockFd;
		*created = !r->targetExists;
		return NO_ERROR;
	}
	if (!r->targetExists) {
		// No room for a new file beside it: create it directly.
		return OpenLocked(r->target, O_WRONLY | O_CREAT, LOCK_EX,
		                  &s->fd, &r->targetStat, created);
	}
	// Emptied only now, under the lock: truncating before would destroy a
	// file that another process holds.
	if (ftruncate(lockFd, 0) != 0) {
		rc = ErrorFromErrno(errno, ERROR_OPEN_FAILED);
		close(lockFd);
		return rc;
	}
	s->fd = lockFd;
	return NO_ERROR;
}

} // namespace

APIRET DosOpen(const char *pszFileName, HFILE *phf, ULONG *pulAction,
               ULONG cbFile, ULONG ulAttribute, ULONG fsOpenFlags,
               ULONG fsOpenMode, void *peaop2)
{
	if (pszFileName == nullptr || phf == nullptr || pulAction == nullptr ||
	    cbFile != 0 || ulAttribute != FILE_NORMAL || peaop2 != nullptr)
		return ERROR_INVALID_PARAMETER;

	ULONG ifExists = fsOpenFlags & 0x0F;
	ULONG ifNew = fsOpenFlags & 0xF0;
	ULONG access = fsOpenMode & 0x07;
	ULONG share = fsOpenMode & 0x70;

	int oflags = 0;
	switch (access) {
	case OPEN_ACCESS_READONLY:
		oflags = O_RDONLY;
		break;
	case OPEN_ACCESS_WRITEONLY:
		oflags = O_WRONLY;
		break;
	case OPEN_ACCESS_READWRITE:
		oflags = O_RDWR;
		break;
	default:
		return ERROR_INVALID_PARAMETER;
	}
	if (ifNew == OPEN_ACTION_CREATE_IF_NEW)
		oflags |= O_CREAT;
	if (ifExists == OPEN_ACTION_FAIL_IF_EXISTS && (oflags & O_CREAT))
		oflags |= O_EXCL;
	bool replace = ifExists == OPEN_ACTION_REPLACE_IF_EXISTS;
	if (replace && access == OPEN_ACCESS_READONLY)
		return ERROR_INVALID_PARAMETER;

	int index = FreeSlot();
	if (index < 0)
		return ERROR_TOO_MANY_OPEN_FILES;
	FileSlot *s = &slots[index];
	s->use = access == OPEN_ACCESS_READONLY ? Use::kRead : Use::kWrite;
	s->failed = false;
	s->fd = -1;
	s->lockFd = -1;
	s->fill = 0;
	s->next = 0;

	APIRET rc;
	bool created = false;
	if (replace && access == OPEN_ACCESS_WRITEONLY &&
	    share == OPEN_SHARE_DENYREADWRITE &&
	    ifNew == OPEN_ACTION_CREATE_IF_NEW) {
		rc = OpenForReplace(pszFileName, s, &created);
	} else {
		struct stat held;
		rc = OpenLocked(pszFileName, oflags, LockFor(share), &s->fd,
		                &held, &created);
		if (rc == NO_ERROR && replace && !created &&
		    ftruncate(s->fd, 0) != 0) {
			rc = ErrorFromErrno(errno, ERROR_OPEN_FAILED);
			close(s->fd);
		}
	}
	if (rc != NO_ERROR)
		return rc;

	s->inUse = true;
	*phf = static_cast<HFILE>(index + 1);
	*pulAction = created   ? FILE_CREATED
	             : replace ? FILE_TRUNCATED
	                       : FILE_EXISTED;
	return NO_ERROR;
}

APIRET DosRead(HFILE hf, void *pBuffer, ULONG cbRead, ULONG *pcbActual)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr || s->use != Use::kRead || pcbActual == nullptr)
		return ERROR_INVALID_HANDLE;
	*pcbActual = 0;
	auto *out = static_cast<unsigned char *>(pBuffer);
	while (*pcbActual < cbRead) {
		if (s->next == s->fill) {
			ssize_t n = read(s->fd, s->buf, sizeof s->buf);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				return ErrorFromErrno(errno, ERROR_READ_FAULT);
			if (n == 0)
				break;
			s->fill = static_cast<std::size_t>(n);
			s->next = 0;
		}
		std::size_t take = s->fill - s->next;
		if (take > cbRead - *pcbActual)
			take = cbRead - *pcbActual;
		std::memcpy(out + *pcbActual, s->buf + s->next, take);
		s->next += take;
		*pcbActual += static_cast<ULONG>(take);
	}
	return NO_ERROR;
}

APIRET DosWrite(HFILE hf, const void *pBuffer, ULONG cbWrite, ULONG *pcbActual)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr || s->use == Use::kRead || pcbActual == nullptr)
		return ERROR_INVALID_HANDLE;
	*pcbActual = 0;
	if (s->failed)
		return ERROR_WRITE_FAULT;
	const auto *in = static_cast<const unsigned char *>(pBuffer);
	while (*pcbActual < cbWrite) {
		if (s->fill == sizeof s->buf) {
			APIRET rc = Flush(s);
			if (rc != NO_ERROR)
				return rc;
		}
		std::size_t take = sizeof s->buf - s->fill;
		if (take > cbWrite - *pcbActual)
			take = cbWrite - *pcbActual;
		std::memcpy(s->buf + s->fill, in + *pcbActual, take);
		s->fill += take;
		*pcbActual += static_cast<ULONG>(take);
	}
	return NO_ERROR;
}

// Closing a handle that wrote reports whether every byte reached the disk.
// A replacement that failed anywhere is dropped, leaving the old file.
APIRET DosClose(HFILE hf)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr)
		return ERROR_INVALID_HANDLE;
	s->inUse = false;
	if (s->use == Use::kRead) {
		close(s->fd);
		return NO_ERROR;
	}

	APIRET rc = s->failed ? ERROR_WRITE_FAULT : Flush(s);
	if (s->use == Use::kReplace) {
		if (rc != NO_ERROR)
			AbortReplacement(&s->replacement, s->fd);
		else if (CommitReplacement(&s->replacement, s->fd) != 0)
			rc = ErrorFromErrno(errno, ERROR_WRITE_FAULT);
		// The lock is held until the new file stands in the old one's
		// place.
		if (s->lockFd >= 0)
			close(s->lockFd);
		return rc;
	}
	if (rc == NO_ERROR && fsync(s->fd) != 0)
		rc = ErrorFromErrno(errno, ERROR_WRITE_FAULT);
	if (close(s->fd) != 0 && rc == NO_ERROR)
		rc = ErrorFromErrno(errno, ERROR_WRITE_FAULT);
	return rc;
}
