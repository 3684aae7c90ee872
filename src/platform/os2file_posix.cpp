// The file layer over POSIX.
//
// Sharing modes become advisory flock(2) locks taken without waiting: "deny
// write" is a shared lock, "deny read" and "deny read-write" an exclusive
// one, so a conflicting open fails like any other open. Reads and writes go
// through a buffer in the handle, since callers ask for one byte or one line
// at a time and the system should not pay a call for each.
#include "os2file.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr int kMaxHandles = 4;
constexpr std::size_t kBufferSize = 8192;

struct FileSlot {
	bool inUse;
	bool writing;
	bool failed; // a write did not reach the file: never report success
	int fd;
	std::size_t fill; // bytes held in buf
	std::size_t next; // reading: next byte of buf to hand out
	unsigned char buf[kBufferSize];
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

// Takes the lock the sharing mode asks for, then makes sure the path still
// names the locked file: a lock on a file that was meanwhile replaced by a
// rename would protect nothing.
APIRET LockAndCheck(int fd, const char *path, int lock, bool *stale)
{
	*stale = false;
	if (lock == 0)
		return NO_ERROR;
	while (flock(fd, lock | LOCK_NB) != 0) {
		if (errno != EINTR)
			return ErrorFromErrno(errno, ERROR_SHARING_VIOLATION);
	}
	struct stat held, named;
	if (fstat(fd, &held) != 0)
		return ErrorFromErrno(errno, ERROR_OPEN_FAILED);
	if (stat(path, &named) != 0 || held.st_dev != named.st_dev ||
	    held.st_ino != named.st_ino)
		*stale = true;
	return NO_ERROR;
}

// Opens path with the given flags and lock, retrying while the locked file
// turns out to have been replaced. A few rounds settle any honest race.
APIRET OpenLocked(const char *path, int oflags, int lock, int *fdOut,
                  bool *created)
{
	constexpr int kRounds = 8;
	for (int round = 0; round < kRounds; round++) {
		struct stat before;
		bool existed = stat(path, &before) == 0;
		int fd = open(path, oflags | O_CLOEXEC | O_NOCTTY, 0666);
		if (fd < 0)
			return ErrorFromErrno(errno, ERROR_OPEN_FAILED);
		bool stale;
		APIRET rc = LockAndCheck(fd, path, lock, &stale);
		if (rc != NO_ERROR || stale) {
			close(fd);
			if (rc != NO_ERROR)
				return rc;
			continue;
		}
		*fdOut = fd;
		*created = !existed;
		return NO_ERROR;
	}
	return ERROR_SHARING_VIOLATION;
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

	int slot = FreeSlot();
	if (slot < 0)
		return ERROR_TOO_MANY_OPEN_FILES;

	int fd = -1;
	bool created = false;
	APIRET rc =
	        OpenLocked(pszFileName, oflags, LockFor(share), &fd, &created);
	if (rc != NO_ERROR)
		return rc;
	// Emptied only now, under the lock: truncating before it would destroy
	// a file that another process holds.
	if (replace && !created && ftruncate(fd, 0) != 0) {
		rc = ErrorFromErrno(errno, ERROR_OPEN_FAILED);
		close(fd);
		return rc;
	}

	FileSlot *s = &slots[slot];
	s->inUse = true;
	s->writing = access != OPEN_ACCESS_READONLY;
	s->failed = false;
	s->fd = fd;
	s->fill = 0;
	s->next = 0;
	*phf = static_cast<HFILE>(slot + 1);
	*pulAction = created   ? FILE_CREATED
	             : replace ? FILE_TRUNCATED
	                       : FILE_EXISTED;
	return NO_ERROR;
}

APIRET DosRead(HFILE hf, void *pBuffer, ULONG cbRead, ULONG *pcbActual)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr || s->writing || pcbActual == nullptr)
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
	if (s == nullptr || !s->writing || pcbActual == nullptr)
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

APIRET DosClose(HFILE hf)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr)
		return ERROR_INVALID_HANDLE;
	APIRET rc = NO_ERROR;
	if (s->writing) {
		rc = Flush(s);
		if (rc == NO_ERROR && fsync(s->fd) != 0)
			rc = ErrorFromErrno(errno, ERROR_WRITE_FAULT);
	}
	if (close(s->fd) != 0 && rc == NO_ERROR && s->writing)
		rc = ErrorFromErrno(errno, ERROR_WRITE_FAULT);
	s->inUse = false;
	return rc;
}
