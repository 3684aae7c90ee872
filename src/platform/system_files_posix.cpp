// The steps of the file layer on POSIX systems (Linux first).
//
// Sharing modes are advisory flock(2) locks taken without waiting: readers
// take a shared lock, a replacement an exclusive one, so a conflicting open
// fails like any other open. Everything beside the file is done relative to
// an open handle of its directory.
#include "system_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Rounds of open, lock and check before a file that keeps being replaced
// under us is given up as busy.
constexpr int kLockRounds = 8;
// Symbolic links followed to the file, as the system itself allows.
constexpr int kMaxLinks = 40;
constexpr std::size_t kLinkRoom = 4096;
// The most that a file's extended attributes take on Linux.
constexpr std::size_t kAttrRoom = std::size_t{64} * 1024;
constexpr std::size_t kCopyChunk = std::size_t{64} * 1024;

char attrNames[kAttrRoom];
char otherNames[kAttrRoom];
unsigned char attrValue[kAttrRoom];
unsigned char otherValue[kAttrRoom];
unsigned char copyChunk[kCopyChunk];

SysResult Failed()
{
	NoteFailure(std::strerror(errno));
	return SysResult::kFailed;
}

// Why a name that is not a regular file is refused, or nullptr.
const char *NotRegular(mode_t mode)
{
	if (S_ISREG(mode))
		return nullptr;
	if (S_ISFIFO(mode))
		return "is a FIFO, not a regular file";
	if (S_ISDIR(mode))
		return "is a directory, not a regular file";
	if (S_ISCHR(mode))
		return "is a character device, not a regular file";
	if (S_ISBLK(mode))
		return "is a block device, not a regular file";
	if (S_ISSOCK(mode))
		return "is a socket, not a regular file";
	return "is not a regular file";
}

SysIdentity IdentityOf(const struct stat &st)
{
	SysIdentity id{};
	id.volume = static_cast<std::uint64_t>(st.st_dev);
	id.file = static_cast<std::uint64_t>(st.st_ino);
	id.size = static_cast<std::uint64_t>(st.st_size);
	id.changed[0] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
	id.changed[1] = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
	return id;
}

// Never waits: a file held by another is an open that fails.
int Flock(int fd, int operation)
{
	return flock(fd, operation | LOCK_NB);
}

// Whether name in dir is a regular file, looked at before it is opened so
// that no FIFO or device is ever opened.
SysResult CheckNamed(int dir, const char *name)
{
	struct stat named;
	if (fstatat(dir, name, &named, 0) != 0) {
		if (errno != ENOENT)
			return Failed();
		NoteFailure(std::strerror(errno));
		return SysResult::kNotFound;
	}
	if (const char *why = NotRegular(named.st_mode)) {
		NoteFailure(why);
		return SysResult::kFailed;
	}
	return SysResult::kOk;
}

// Locks the open file and describes it as it is under the lock: only that
// state can be compared with what a reader saw.
SysResult LockAndDescribe(int fd, int lock, struct stat *held)
{
	if (fstat(fd, held) != 0)
		return Failed();
	if (const char *why = NotRegular(held->st_mode)) {
		NoteFailure(why);
		return SysResult::kFailed;
	}
	if (Flock(fd, lock) != 0) {
		if (errno == EWOULDBLOCK)
			NoteFailure("locked by another process");
		return Failed();
	}
	return fstat(fd, held) == 0 ? SysResult::kOk : Failed();
}

// Opens name in dir (AT_FDCWD: the current directory) with the lock, and
// makes sure that the name still belongs to the locked file: a lock on a
// file that was meanwhile replaced by a rename protects nothing, so the
// open starts over.
SysResult OpenLocked(int dir, const char *name, int oflags, int lock,
                     int *fdOut, struct stat *held)
{
	for (int round = 0; round < kLockRounds; round++) {
		SysResult res = CheckNamed(dir, name);
		if (res != SysResult::kOk)
			return res;
		int fd = openat(dir, name,
		                oflags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
		if (fd < 0 && errno == ENOENT)
			continue;
		if (fd < 0)
			return Failed();
		res = LockAndDescribe(fd, lock, held);
		if (res != SysResult::kOk) {
			close(fd);
			return res;
		}
		struct stat named;
		if (fstatat(dir, name, &named, 0) == 0 &&
		    named.st_dev == held->st_dev &&
		    named.st_ino == held->st_ino) {
			*fdOut = fd;
			return SysResult::kOk;
		}
		close(fd);
	}
	NoteFailure("replaced by another program again and again");
	return SysResult::kFailed;
}

// Splits path at its last slash: the directory is opened into *dir, the
// rest copied to name.
SysResult EnterDirectoryOf(int from, const char *path, int *dir,
                           char (&name)[kSysNameRoom])
{
	const char *slash = std::strrchr(path, '/');
	const char *base = slash == nullptr ? path : slash + 1;
	if (std::strlen(base) >= sizeof name) {
		errno = ENAMETOOLONG;
		return Failed();
	}
	if (*base == '\0') {
		NoteFailure("is a directory, not a regular file");
		return SysResult::kFailed;
	}
	char dirPath[kLinkRoom];
	if (slash == nullptr) {
		std::memcpy(dirPath, ".", 2);
	} else {
		std::size_t len =
		        slash == path ? 1
		                      : static_cast<std::size_t>(slash - path);
		if (len >= sizeof dirPath) {
			errno = ENAMETOOLONG;
			return Failed();
		}
		std::memcpy(dirPath, path, len);
		dirPath[len] = '\0';
	}
	// A handle that only names the directory: enough to work in it, and
	// it needs no right to list it.
	int fd = openat(from, dirPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return Failed();
	std::memcpy(name, base, std::strlen(base) + 1);
	*dir = fd;
	return SysResult::kOk;
}

// Follows symbolic links from place to the file they end at, so that a
// link stays a link and the file it points to is replaced.
SysResult FollowLinks(SysPlace *place)
{
	for (int hop = 0; hop < kMaxLinks; hop++) {
		struct stat st;
		if (fstatat(static_cast<int>(place->dir), place->name, &st,
		            AT_SYMLINK_NOFOLLOW) != 0 ||
		    !S_ISLNK(st.st_mode))
			return SysResult::kOk; // the open tells the rest
		char link[kLinkRoom];
		ssize_t n = readlinkat(static_cast<int>(place->dir),
		                       place->name, link, sizeof link - 1);
		if (n < 0)
			return Failed();
		link[n] = '\0';
		int dir = -1;
		SysResult res = EnterDirectoryOf(static_cast<int>(place->dir),
		                                 link, &dir, place->name);
		if (res != SysResult::kOk)
			return res;
		close(static_cast<int>(place->dir));
		place->dir = dir;
	}
	errno = ELOOP;
	return Failed();
}

bool Contains(const char *names, ssize_t size, const char *name)
{
	for (const char *p = names; p < names + size; p += std::strlen(p) + 1)
		if (std::strcmp(p, name) == 0)
			return true;
	return false;
}

// The list of extended attribute names of fd; an empty one where the file
// system has none.
ssize_t ListAttributes(int fd, char *names)
{
	ssize_t n = flistxattr(fd, names, kAttrRoom);
	if (n < 0 && (errno == ENOTSUP || errno == ENOSYS))
		return 0;
	return n;
}

bool NotAllowed(int err)
{
	return err == EPERM || err == EACCES;
}

// Gives `to` exactly the extended attributes of `from`, access control
// list included; kCannot where the system does not let this process.
SysResult CarryAttributes(int from, int to)
{
	ssize_t names = ListAttributes(from, attrNames);
	ssize_t others = names < 0 ? -1 : ListAttributes(to, otherNames);
	if (names < 0 || others < 0)
		return Failed();
	for (const char *p = attrNames; p < attrNames + names;
	     p += std::strlen(p) + 1) {
		ssize_t len = fgetxattr(from, p, attrValue, sizeof attrValue);
		if (len < 0)
			return Failed();
		ssize_t had = fgetxattr(to, p, otherValue, sizeof otherValue);
		if (had == len &&
		    std::memcmp(attrValue, otherValue,
		                static_cast<std::size_t>(len)) == 0)
			continue;
		if (fsetxattr(to, p, attrValue, static_cast<std::size_t>(len),
		              0) != 0)
			return NotAllowed(errno) ? SysResult::kCannot
			                         : Failed();
	}
	// What the new file inherited (a default ACL, a label) goes.
	for (const char *p = otherNames; p < otherNames + others;
	     p += std::strlen(p) + 1) {
		if (Contains(attrNames, names, p))
			continue;
		if (fremovexattr(to, p) != 0)
			return NotAllowed(errno) ? SysResult::kCannot
			                         : Failed();
	}
	return SysResult::kOk;
}

mode_t NewFileMode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

// Makes the directory's names durable. A directory this process may not
// read cannot be opened to be synced: its names are as durable as the file
// system makes them by itself.
bool SyncDirectory(const SysPlace &place)
{
	auto dir = static_cast<int>(place.dir);
	if (faccessat(dir, ".", R_OK, AT_EACCESS) != 0)
		return true;
	int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = fsync(fd) == 0;
	int saved = errno;
	close(fd);
	errno = saved;
	return ok;
}

// Whether the file open as fd is a mount of its own in dir, as a file bound
// into a container is: renaming over its name cannot work.
bool MountedOn(int dir, int fd)
{
	struct statx file;
	struct statx parent;
	if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0 ||
	    statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &parent) != 0)
		return false;
	return (file.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0 &&
	       file.stx_mnt_id != parent.stx_mnt_id;
}

// The permissions of a copy of in, made as out: no wider than the file's.
// False when the system fails.
// With the file's owner and group it takes its permissions and extended
// attributes, its access control list among them. With its group alone, the
// group keeps what it had, unless a list gave the group bits a wider sense;
// otherwise the copy belongs to this process alone.
bool BackupMode(int in, int out, const struct stat &old, mode_t *mode)
{
	SysResult carried = SysResult::kCannot;
	if (fchown(out, old.st_uid, old.st_gid) == 0)
		carried = CarryAttributes(in, out);
	else if (errno != EPERM && errno != EINVAL)
		return false;
	if (carried == SysResult::kFailed)
		return false;
	if (carried == SysResult::kOk) {
		*mode = old.st_mode & 0777;
		return true;
	}
	// What the copy inherited from a default list of the directory would
	// let in whom the file keeps out.
	if (fremovexattr(out, "system.posix_acl_access") != 0 &&
	    errno != ENODATA && errno != ENOTSUP)
		return false;
	bool listed = fgetxattr(in, "system.posix_acl_access", nullptr, 0) > 0;
	*mode = old.st_mode & 0700;
	if (!listed && fchown(out, static_cast<uid_t>(-1), old.st_gid) == 0)
		*mode = old.st_mode & 0770;
	return true;
}

// Copies the content of in to the new file out and makes it durable.
bool FillCopy(int in, int out)
{
	struct stat old;
	if (fstat(in, &old) != 0)
		return false;
	for (off_t at = 0;;) {
		ssize_t n = pread(in, copyChunk, sizeof copyChunk, at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return false;
		if (n == 0)
			break;
		if (SysWriteAt(out, static_cast<std::uint64_t>(at), copyChunk,
		               static_cast<std::size_t>(n)) != SysResult::kOk)
			return false;
		at += n;
	}
	mode_t mode = 0;
	return BackupMode(in, out, old, &mode) && fchmod(out, mode) == 0 &&
	       fsync(out) == 0;
}

// Renames from over to; with fresh, only while nothing has that name: a
// file that appeared there meanwhile is someone else's.
bool Rename(int dir, const char *from, const char *to, bool fresh)
{
	if (!fresh)
		return renameat(dir, from, dir, to) == 0;
	if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
		return true;
	if (errno == EEXIST)
		NoteFailure("created by another program while it was "
		            "converted");
	return false;
}

} // namespace

SysResult SysOpenForReading(const char *path, SysHandle *handle,
                            SysFacts *facts)
{
	int fd = -1;
	struct stat st;
	SysResult res = OpenLocked(AT_FDCWD, path, O_RDONLY, LOCK_SH, &fd, &st);
	if (res != SysResult::kOk)
		return res;
	*handle = fd;
	facts->id = IdentityOf(st);
	facts->links = st.st_nlink;
	return SysResult::kOk;
}

SysResult SysOpenTarget(const char *path, SysPlace *place, SysHandle *handle,
                        SysFacts *facts)
{
	int dir = -1;
	*handle = kNoHandle;
	place->dir = kNoHandle;
	SysResult res = EnterDirectoryOf(AT_FDCWD, path, &dir, place->name);
	if (res != SysResult::kOk)
		return res;
	place->dir = dir;
	res = FollowLinks(place);
	int fd = -1;
	struct stat st;
	if (res == SysResult::kOk)
		res = OpenLocked(static_cast<int>(place->dir), place->name,
		                 O_RDWR, LOCK_EX, &fd, &st);
	if (res == SysResult::kNotFound)
		return res; // the place stays, to create the file
	if (res != SysResult::kOk) {
		SysLeave(place);
		return res;
	}
	*handle = fd;
	facts->id = IdentityOf(st);
	facts->links = st.st_nlink;
	facts->mountedOn = MountedOn(static_cast<int>(place->dir), fd);
	return SysResult::kOk;
}

SysResult SysDirectoryTakesNewFiles(const SysPlace &place)
{
	auto dir = static_cast<int>(place.dir);
	struct statvfs vfs;
	if (fstatvfs(dir, &vfs) != 0)
		return Failed();
	if ((vfs.f_flag & ST_RDONLY) != 0)
		return SysResult::kCannot;
	if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0)
		return SysResult::kOk;
	if (errno == EACCES || errno == EPERM || errno == EROFS)
		return SysResult::kCannot;
	return Failed();
}

SysResult SysRandom(unsigned char *buffer, std::size_t size)
{
	while (size > 0) {
		ssize_t n = getrandom(buffer, size, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return Failed();
		buffer += n;
		size -= static_cast<std::size_t>(n);
	}
	return SysResult::kOk;
}

SysResult SysCreateBeside(const SysPlace &place, const char *name,
                          SysHandle *handle)
{
	int fd = openat(static_cast<int>(place.dir), name,
	                O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY |
	                        O_NOFOLLOW,
	                0600);
	if (fd < 0)
		return errno == EEXIST ? SysResult::kExists : Failed();
	*handle = fd;
	return SysResult::kOk;
}

SysResult SysCarryMetadata(SysHandle from, SysHandle to)
{
	auto out = static_cast<int>(to);
	if (from == kNoHandle)
		return fchmod(out, NewFileMode()) == 0 ? SysResult::kOk
		                                       : Failed();
	auto in = static_cast<int>(from);
	struct stat old;
	struct stat now;
	if (fstat(in, &old) != 0 || fstat(out, &now) != 0)
		return Failed();
	// Owner first: changing it clears set-id bits that fchmod restores.
	// EINVAL: an owner this process's user namespace cannot name.
	if ((old.st_uid != now.st_uid || old.st_gid != now.st_gid) &&
	    fchown(out, old.st_uid, old.st_gid) != 0)
		return errno == EPERM || errno == EINVAL ? SysResult::kCannot
		                                         : Failed();
	SysResult res = CarryAttributes(in, out);
	if (res != SysResult::kOk)
		return res;
	// Last: with an access control list, the group bits are its mask.
	return fchmod(out, old.st_mode & 07777) == 0 ? SysResult::kOk
	                                             : Failed();
}

SysResult SysCopyToBackup(const SysPlace &place, SysHandle file,
                          const char *backup, SysHandle *copy)
{
	SysHandle made = kNoHandle;
	SysResult res = SysCreateBeside(place, backup, &made);
	if (res != SysResult::kOk)
		return res;
	if (!FillCopy(static_cast<int>(file), static_cast<int>(made)) ||
	    !SyncDirectory(place)) {
		NoteFailure(std::strerror(errno));
		close(static_cast<int>(made));
		SysRemove(place, backup);
		return SysResult::kFailed;
	}
	*copy = made;
	return SysResult::kOk;
}

SysResult SysExchange(const SysPlace &place, const char *temporary)
{
	auto dir = static_cast<int>(place.dir);
	if (renameat2(dir, temporary, dir, place.name, RENAME_EXCHANGE) != 0)
		return errno == EINVAL || errno == ENOSYS
		               ? SysResult::kUnsupported
		               : Failed();
	// The exchange has happened whatever this finds; only its
	// durability across a power loss rests on it.
	SyncDirectory(place);
	return SysResult::kOk;
}

SysResult SysRenameBeside(const SysPlace &place, const char *from,
                          const char *to)
{
	auto dir = static_cast<int>(place.dir);
	if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) != 0)
		return errno == EEXIST ? SysResult::kExists : Failed();
	SyncDirectory(place);
	return SysResult::kOk;
}

// The old file stays open: its lock holds until the swap is done.
SysResult
SysSwapIn(const SysPlace &place, const char *temporary, const char *backup,
          SysHandle *target) // NOLINT(readability-non-const-parameter)
{
	auto dir = static_cast<int>(place.dir);
	if (backup != nullptr && linkat(dir, place.name, dir, backup, 0) != 0) {
		if (errno == EEXIST)
			return SysResult::kExists;
		// A file system without hard links gets a copy.
		if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK &&
		    errno != EXDEV)
			return Failed();
		SysHandle copy = kNoHandle;
		SysResult res = SysCopyToBackup(place, *target, backup, &copy);
		if (res != SysResult::kOk)
			return res;
		SysClose(copy);
	}
	// The backup is on disk before the file changes.
	if ((backup != nullptr && !SyncDirectory(place)) ||
	    !Rename(dir, temporary, place.name, backup == nullptr)) {
		SysResult res = Failed();
		if (backup != nullptr)
			SysRemove(place, backup);
		return res;
	}
	// The rename has happened whatever this finds; only its durability
	// across a power loss rests on it.
	SyncDirectory(place);
	return SysResult::kOk;
}

bool SysRemove(const SysPlace &place, const char *name)
{
	if (unlinkat(static_cast<int>(place.dir), name, 0) == 0)
		return true;
	NoteLeftBehind(name, std::strerror(errno));
	return false;
}

SysResult SysReserve(SysHandle handle, std::uint64_t size)
{
	if (size == 0)
		return SysResult::kOk;
	int rc = fallocate(static_cast<int>(handle), FALLOC_FL_KEEP_SIZE, 0,
	                   static_cast<off_t>(size));
	while (rc != 0 && errno == EINTR)
		rc = fallocate(static_cast<int>(handle), FALLOC_FL_KEEP_SIZE, 0,
		               static_cast<off_t>(size));
	if (rc == 0)
		return SysResult::kOk;
	if (errno == EOPNOTSUPP || errno == ENOSYS)
		return SysResult::kUnsupported;
	return Failed();
}

SysResult SysRead(SysHandle handle, void *buffer, std::size_t size,
                  std::size_t *got)
{
	for (;;) {
		ssize_t n = read(static_cast<int>(handle), buffer, size);
		if (n >= 0) {
			*got = static_cast<std::size_t>(n);
			return SysResult::kOk;
		}
		if (errno != EINTR)
			return Failed();
	}
}

SysResult SysReadAt(SysHandle handle, std::uint64_t offset, void *buffer,
                    std::size_t size, std::size_t *got)
{
	auto *p = static_cast<unsigned char *>(buffer);
	*got = 0;
	while (*got < size) {
		ssize_t n =
		        pread(static_cast<int>(handle), p + *got, size - *got,
		              static_cast<off_t>(offset + *got));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return Failed();
		if (n == 0)
			break;
		*got += static_cast<std::size_t>(n);
	}
	return SysResult::kOk;
}

SysResult SysWriteAt(SysHandle handle, std::uint64_t offset, const void *buffer,
                     std::size_t size)
{
	const auto *p = static_cast<const unsigned char *>(buffer);
	while (size > 0) {
		ssize_t n = pwrite(static_cast<int>(handle), p, size,
		                   static_cast<off_t>(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return Failed();
		}
		p += n;
		offset += static_cast<std::uint64_t>(n);
		size -= static_cast<std::size_t>(n);
	}
	return SysResult::kOk;
}

SysResult SysSeek(SysHandle handle, std::uint64_t offset)
{
	if (lseek(static_cast<int>(handle), static_cast<off_t>(offset),
	          SEEK_SET) < 0)
		return Failed();
	return SysResult::kOk;
}

SysResult SysSetLength(SysHandle handle, std::uint64_t size)
{
	if (ftruncate(static_cast<int>(handle), static_cast<off_t>(size)) != 0)
		return Failed();
	return SysResult::kOk;
}

SysResult SysSync(SysHandle handle)
{
	if (fsync(static_cast<int>(handle)) != 0)
		return Failed();
	return SysResult::kOk;
}

SysResult SysClose(SysHandle handle)
{
	// The descriptor is gone whatever close reports; EINTR is not retried.
	if (close(static_cast<int>(handle)) != 0 && errno != EINTR)
		return Failed();
	return SysResult::kOk;
}

void SysLeave(SysPlace *place)
{
	if (place->dir != kNoHandle)
		close(static_cast<int>(place->dir));
	place->dir = kNoHandle;
}
