// The steps of the file layer on POSIX systems (Linux first).
//
// Sharing modes are advisory flock(2) locks taken without waiting: readers
// take a shared lock, a replacement an exclusive one, so a conflicting open
// fails like any other open. Everything beside the file is done relative to
// an open handle of its directory.
#include "system_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
constexpr std::size_t kSmallFileRoom = 512;
// The inode flags a user sets to say how a file is kept (chattr d, A, S,
// c, m); they go with the content to its new file.
constexpr int kCarriedFlags =
        FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL;

char attrNames[kAttrRoom];
char otherNames[kAttrRoom];
unsigned char attrValue[kAttrRoom];
unsigned char otherValue[kAttrRoom];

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
	return id;
}

// Never waits: a file held by another is an open that fails.
int Flock(int fd, int operation)
{
	return flock(fd, operation | LOCK_NB);
}

// Opens name in dir again through the handle that only names it, so that
// nothing but the file that was looked at is opened. Without /proc, by the
// name, with the identity checked after: kChanged when another file took
// the name meanwhile.
SysResult Reopen(int named, int dir, const char *name, int oflags, int *out)
{
	char self[64];
	(void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", named);
	int flags = oflags | O_CLOEXEC | O_NOCTTY;
	int fd = open(self, flags);
	if (fd >= 0) {
		*out = fd;
		return SysResult::kOk;
	}
	if (errno != ENOENT || access("/proc/self/fd", F_OK) == 0)
		return Failed();
	// A device opened by mistake is closed before any read.
	fd = openat(dir, name, flags | O_NONBLOCK);
	if (fd < 0)
		return errno == ENOENT ? SysResult::kChanged : Failed();
	struct stat want;
	struct stat got;
	if (fstat(named, &want) != 0 || fstat(fd, &got) != 0) {
		SysResult res = Failed();
		close(fd);
		return res;
	}
	if (want.st_dev != got.st_dev || want.st_ino != got.st_ino) {
		close(fd);
		return SysResult::kChanged;
	}
	*out = fd;
	return SysResult::kOk;
}

// Locks the open file and describes it as it is under the lock.
SysResult LockAndDescribe(int fd, int lock, struct stat *held)
{
	if (Flock(fd, lock) != 0) {
		if (errno == EWOULDBLOCK)
			NoteFailure("locked by another process");
		return Failed();
	}
	return fstat(fd, held) == 0 ? SysResult::kOk : Failed();
}

bool SameFile(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file at name is the one read through `read`, of the same
// size. Asked on a handle that only names it: opening it for writing can
// make a new copy of it (an overlay's lower layer), which must not count
// as a change.
SysResult SameAsRead(int read, const struct stat &named)
{
	struct stat was;
	if (fstat(read, &was) != 0)
		return Failed();
	return SameFile(was, named) && was.st_size == named.st_size
	               ? SysResult::kOk
	               : SysResult::kChanged;
}

// Opens the file at name in dir, looked at before it is opened so that no
// FIFO or device is ever opened, into *named (a handle that only names it).
SysResult LookAt(int dir, const char *name, int follow, int *named,
                 struct stat *st)
{
	int fd = openat(dir, name, O_PATH | O_CLOEXEC | follow);
	if (fd < 0) {
		if (errno != ENOENT)
			return Failed();
		NoteFailure(std::strerror(errno));
		return SysResult::kNotFound;
	}
	if (fstat(fd, st) != 0) {
		SysResult res = Failed();
		close(fd);
		return res;
	}
	if (const char *why = NotRegular(st->st_mode)) {
		NoteFailure(why);
		close(fd);
		return SysResult::kFailed;
	}
	*named = fd;
	return SysResult::kOk;
}

// Opens name in dir (AT_FDCWD: the current directory) with the lock, and
// makes sure that the name still belongs to the locked file: a lock on a
// file that was meanwhile replaced by a rename protects nothing, so the
// open starts over. When the file must be the one read through *read, it
// is compared first and *read closed; a name that changes after that is
// kChanged.
SysResult OpenLocked(int dir, const char *name, int follow, int oflags,
                     int lock, int *read, int *fdOut, struct stat *held)
{
	bool compared = false;
	for (int round = 0; round < kLockRounds; round++) {
		if (compared && round > 0)
			return SysResult::kChanged;
		int named = -1;
		struct stat st;
		SysResult res = LookAt(dir, name, follow, &named, &st);
		if (res == SysResult::kOk && *read >= 0) {
			res = SameAsRead(*read, st);
			close(*read);
			*read = -1;
			compared = true;
		}
		int fd = -1;
		if (res == SysResult::kOk)
			res = Reopen(named, dir, name, oflags, &fd);
		if (named >= 0)
			close(named);
		if (res == SysResult::kChanged && !compared)
			continue;
		if (res == SysResult::kOk)
			res = LockAndDescribe(fd, lock, held);
		if (res != SysResult::kOk) {
			if (fd >= 0)
				close(fd);
			return res;
		}
		struct stat now;
		int flags = follow == 0 ? 0 : AT_SYMLINK_NOFOLLOW;
		int looked = fstatat(dir, name, &now, flags);
		if (looked == 0 && SameFile(now, *held)) {
			*fdOut = fd;
			return SysResult::kOk;
		}
		// Gone, or another file: someone renamed meanwhile.
		res = looked != 0 && errno != ENOENT ? Failed() : SysResult::kOk;
		close(fd);
		if (res != SysResult::kOk)
			return res;
	}
	if (compared)
		return SysResult::kChanged;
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
// link stays a link and the file it points to is replaced. A name that does
// not exist ends the walk: the open says so.
SysResult FollowLinks(SysPlace *place)
{
	for (int hop = 0; hop < kMaxLinks; hop++) {
		struct stat st;
		if (fstatat(static_cast<int>(place->dir), place->name, &st,
		            AT_SYMLINK_NOFOLLOW) != 0)
			return errno == ENOENT ? SysResult::kOk : Failed();
		if (!S_ISLNK(st.st_mode))
			return SysResult::kOk;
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

// The file system has no such thing at all.
bool Unsupported(int err)
{
	return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS ||
	       err == ENOTTY;
}

// The system does not let this process give a file this.
bool Refused(int err)
{
	return err == EPERM || err == EACCES || err == EINVAL ||
	       Unsupported(err);
}

// The list of extended attribute names of fd; an empty one where the file
// system has none.
ssize_t ListAttributes(int fd, char *names)
{
	ssize_t n = flistxattr(fd, names, kAttrRoom);
	if (n < 0 && Unsupported(errno))
		return 0;
	return n;
}

// Gives `to` exactly the extended attributes of `from`, access control
// list and capability included; kCannot where the system does not let this
// process.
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
		if (had < 0 && errno != ENODATA)
			return Failed();
		if (had == len &&
		    std::memcmp(attrValue, otherValue,
		                static_cast<std::size_t>(len)) == 0)
			continue;
		if (fsetxattr(to, p, attrValue, static_cast<std::size_t>(len),
		              0) != 0)
			return Refused(errno) ? SysResult::kCannot : Failed();
	}
	// What the new file inherited (a default ACL, a label) goes.
	for (const char *p = otherNames; p < otherNames + others;
	     p += std::strlen(p) + 1) {
		if (Contains(attrNames, names, p))
			continue;
		if (fremovexattr(to, p) != 0)
			return Refused(errno) ? SysResult::kCannot : Failed();
	}
	return SysResult::kOk;
}

// The inode flags of fd (chattr), or 0 where the file system has none.
SysResult InodeFlags(int fd, int *flags)
{
	*flags = 0;
	if (ioctl(fd, FS_IOC_GETFLAGS, flags) == 0)
		return SysResult::kOk;
	*flags = 0;
	return Unsupported(errno) || errno == EINVAL ? SysResult::kOk
	                                             : Failed();
}

// Gives `to` the flags a user sets on a file that say how it is kept.
SysResult CarryFlags(int from, int to)
{
	int had = 0;
	int has = 0;
	if (InodeFlags(from, &had) != SysResult::kOk ||
	    InodeFlags(to, &has) != SysResult::kOk)
		return SysResult::kFailed;
	if ((had & kCarriedFlags) == (has & kCarriedFlags))
		return SysResult::kOk;
	int want = (has & ~kCarriedFlags) | (had & kCarriedFlags);
	if (ioctl(to, FS_IOC_SETFLAGS, &want) == 0)
		return SysResult::kOk;
	return Refused(errno) ? SysResult::kCannot : Failed();
}

mode_t NewFileMode()
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

// Reads a small file of the system, such as one under /proc.
SysResult ReadSmall(const char *path, char *buffer, std::size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? SysResult::kNotFound : Failed();
	std::size_t got = 0;
	SysResult res = SysReadAt(fd, 0, buffer, size - 1, &got);
	close(fd);
	buffer[got] = '\0';
	return res;
}

// Whether this process sees every user (or group) id: a user namespace
// that maps only some shows the others as the overflow id, which a new
// file could be given, naming a stranger outside.
SysResult SeesEveryId(const char *map, bool *every)
{
	char text[kSmallFileRoom];
	SysResult res = ReadSmall(map, text, sizeof text);
	if (res == SysResult::kNotFound) {
		*every = true; // no user namespaces here
		return SysResult::kOk;
	}
	if (res != SysResult::kOk)
		return res;
	// One line, "0 0 4294967295": every id is itself.
	const char *p = text;
	unsigned long long field[3] = {1, 1, 0};
	for (unsigned long long &f : field) {
		char *end = nullptr;
		errno = 0;
		f = std::strtoull(p, &end, 10);
		if (errno != 0 || end == p) {
			*every = false;
			return SysResult::kOk;
		}
		p = end;
	}
	while (*p == ' ' || *p == '\n')
		p++;
	*every = field[0] == 0 && field[1] == 0 && field[2] == 4294967295ULL &&
	         *p == '\0';
	return SysResult::kOk;
}

SysResult OverflowId(const char *path, unsigned long long *id)
{
	char text[kSmallFileRoom];
	SysResult res = ReadSmall(path, text, sizeof text);
	if (res == SysResult::kNotFound) {
		NoteFailure("cannot tell which user id stands for an unknown "
		            "owner");
		return SysResult::kFailed;
	}
	if (res != SysResult::kOk)
		return res;
	char *end = nullptr;
	errno = 0;
	*id = std::strtoull(text, &end, 10);
	if (errno != 0 || end == text) {
		NoteFailure("cannot tell which user id stands for an unknown "
		            "owner");
		return SysResult::kFailed;
	}
	return SysResult::kOk;
}

// Whether the file's owner or group is one this process cannot name.
SysResult OwnerUnmapped(const struct stat &st, bool *unmapped)
{
	bool users = true;
	bool groups = true;
	unsigned long long uid = 0;
	unsigned long long gid = 0;
	*unmapped = false;
	if (SeesEveryId("/proc/self/uid_map", &users) != SysResult::kOk ||
	    SeesEveryId("/proc/self/gid_map", &groups) != SysResult::kOk)
		return SysResult::kFailed;
	if (!users) {
		if (OverflowId("/proc/sys/fs/overflowuid", &uid) !=
		    SysResult::kOk)
			return SysResult::kFailed;
		*unmapped = st.st_uid == uid;
	}
	if (!groups) {
		if (OverflowId("/proc/sys/fs/overflowgid", &gid) !=
		    SysResult::kOk)
			return SysResult::kFailed;
		*unmapped = *unmapped || st.st_gid == gid;
	}
	return SysResult::kOk;
}

// Whether the file open as fd is a mount of its own in dir, as a file bound
// into a container is: renaming over its name cannot work. A kernel that
// gives no mount ids cannot tell; the rename then fails, and the file
// stays.
SysResult MountedOn(int dir, int fd, bool *mounted)
{
	struct statx file;
	struct statx parent;
	if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &file) != 0 ||
	    statx(dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &parent) != 0)
		return Failed();
	*mounted = (file.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0 &&
	           file.stx_mnt_id != parent.stx_mnt_id;
	return SysResult::kOk;
}

// Renames `from` to `to` only while nothing has that name. A file system
// that cannot promise it gets a look first.
SysResult RenameFresh(int dir, const char *from, const char *to)
{
	if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0)
		return SysResult::kOk;
	if (errno == EEXIST)
		return SysResult::kExists;
	if (errno != EINVAL && !Unsupported(errno))
		return Failed();
	struct stat st;
	if (fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
		return SysResult::kExists;
	if (errno != ENOENT)
		return Failed();
	return renameat(dir, from, dir, to) == 0 ? SysResult::kOk : Failed();
}

// Links the file open as fd as name in dir. Through /proc where it can,
// which needs no name of the file; else through the file's own name, and
// then the new name must lead to fd's file.
SysResult LinkHandle(int fd, int dir, const char *oldName, const char *name)
{
	char self[64];
	(void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
	if (linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0)
		return SysResult::kOk;
	int err = errno;
	if (err == ENOENT && access("/proc/self/fd", F_OK) != 0 &&
	    oldName != nullptr) {
		if (linkat(dir, oldName, dir, name, 0) == 0) {
			SysPlace at{dir, {}};
			SysResult same = SysNameLeadsTo(at, name, fd);
			if (same == SysResult::kOk)
				return same;
			(void)unlinkat(dir, name, 0);
			return same == SysResult::kFailed ? same
			                                  : SysResult::kChanged;
		}
		err = errno;
	}
	errno = err;
	if (err == EEXIST)
		return SysResult::kExists;
	if (err == EPERM || err == EMLINK || err == EXDEV || Unsupported(err))
		return SysResult::kUnsupported;
	return Failed();
}

} // namespace

SysResult SysOpenForReading(const char *path, SysHandle *handle,
                            SysFacts *facts)
{
	int fd = -1;
	int none = -1;
	struct stat st;
	SysResult res = OpenLocked(AT_FDCWD, path, 0, O_RDONLY, LOCK_SH, &none,
	                           &fd, &st);
	if (res != SysResult::kOk)
		return res;
	*handle = fd;
	facts->id = IdentityOf(st);
	facts->links = st.st_nlink;
	return SysResult::kOk;
}

SysResult SysOpenTarget(const char *path, SysHandle read, SysPlace *place,
                        SysHandle *handle, SysFacts *facts)
{
	int dir = -1;
	int seen = static_cast<int>(read);
	*handle = kNoHandle;
	place->dir = kNoHandle;
	SysResult res = EnterDirectoryOf(AT_FDCWD, path, &dir, place->name);
	if (res == SysResult::kOk) {
		place->dir = dir;
		res = FollowLinks(place);
	}
	int fd = -1;
	struct stat st;
	if (res == SysResult::kOk)
		res = OpenLocked(static_cast<int>(place->dir), place->name,
		                 O_NOFOLLOW, O_RDWR, LOCK_EX, &seen, &fd, &st);
	if (seen >= 0)
		close(seen);
	if (res == SysResult::kOk) {
		facts->id = IdentityOf(st);
		facts->links = st.st_nlink;
		res = MountedOn(static_cast<int>(place->dir), fd,
		                &facts->mountedOn);
	}
	if (res == SysResult::kOk)
		res = OwnerUnmapped(st, &facts->ownerUnmapped);
	if (res == SysResult::kNotFound && place->dir != kNoHandle)
		return res; // the place stays, to create the file
	if (res != SysResult::kOk) {
		if (fd >= 0)
			close(fd);
		SysLeave(place);
		return res;
	}
	*handle = fd;
	return SysResult::kOk;
}

SysResult SysNameLeadsTo(const SysPlace &place, const char *name,
                         SysHandle handle)
{
	struct stat named;
	struct stat held;
	if (fstatat(static_cast<int>(place.dir), name, &named,
	            AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? SysResult::kNotFound : Failed();
	if (fstat(static_cast<int>(handle), &held) != 0)
		return Failed();
	return SameFile(named, held) ? SysResult::kOk : SysResult::kChanged;
}

SysResult SysDescribeDirectory(const SysPlace &place, SysDirectoryFacts *facts)
{
	auto dir = static_cast<int>(place.dir);
	struct statvfs vfs;
	struct statx sx;
	if (fstatvfs(dir, &vfs) != 0 ||
	    statx(dir, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0)
		return Failed();
	auto known = sx.stx_attributes_mask;
	facts->appendOnly = (known & sx.stx_attributes & STATX_ATTR_APPEND) != 0;
	facts->immutable =
	        (known & sx.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
	facts->takesNewFiles = false;
	if ((vfs.f_flag & ST_RDONLY) != 0 || facts->immutable)
		return SysResult::kOk;
	if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0) {
		facts->takesNewFiles = true;
		return SysResult::kOk;
	}
	if (errno == EACCES || errno == EPERM || errno == EROFS)
		return SysResult::kOk;
	return Failed();
}

std::size_t SysNameUnits(const char * /*name*/, std::size_t bytes)
{
	return bytes;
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

SysResult SysCreateNew(const SysPlace &place, const char *name,
                       bool unnamedOnly, SysHandle *handle, bool *named)
{
	auto dir = static_cast<int>(place.dir);
	int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd >= 0) {
		*named = false;
		*handle = fd;
		return SysResult::kOk;
	}
	// Older kernels and some file systems have no unnamed files.
	if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL &&
	    errno != ENOENT)
		return Failed();
	if (unnamedOnly)
		return SysResult::kUnsupported;
	fd = openat(dir, name,
	            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY |
	                    O_NOFOLLOW,
	            0600);
	if (fd < 0)
		return errno == EEXIST ? SysResult::kExists : Failed();
	*named = true;
	*handle = fd;
	return SysResult::kOk;
}

SysResult SysNameNew(const SysPlace &place, SysHandle handle,
                     const char *current, const char *name)
{
	auto dir = static_cast<int>(place.dir);
	if (current[0] != '\0')
		return RenameFresh(dir, current, name);
	SysResult res = LinkHandle(static_cast<int>(handle), dir, nullptr, name);
	if (res == SysResult::kUnsupported)
		return Failed();
	return res;
}

SysResult SysCarryMetadata(SysHandle from, SysHandle to)
{
	auto out = static_cast<int>(to);
	if (from == kNoHandle) {
		if (fchmod(out, NewFileMode()) == 0)
			return SysResult::kOk;
		return Refused(errno) ? SysResult::kCannot : Failed();
	}
	auto in = static_cast<int>(from);
	struct stat old;
	struct stat now;
	if (fstat(in, &old) != 0 || fstat(out, &now) != 0)
		return Failed();
	// Owner first: changing it clears set-id bits and capabilities,
	// which come after.
	if ((old.st_uid != now.st_uid || old.st_gid != now.st_gid) &&
	    fchown(out, old.st_uid, old.st_gid) != 0)
		return Refused(errno) ? SysResult::kCannot : Failed();
	SysResult res = CarryAttributes(in, out);
	if (res == SysResult::kOk)
		res = CarryFlags(in, out);
	if (res != SysResult::kOk)
		return res;
	// Last: with an access control list, the group bits are its mask.
	if (fchmod(out, old.st_mode & 07777) == 0)
		return SysResult::kOk;
	return Refused(errno) ? SysResult::kCannot : Failed();
}

// With the file's owner and group the copy takes its permissions and
// extended attributes, its access control list among them. With its group
// alone, the group keeps what it had, unless a list gave the group bits a
// wider sense; otherwise the copy belongs to this process alone.
SysResult SysProtectCopy(SysHandle from, SysHandle to)
{
	auto in = static_cast<int>(from);
	auto out = static_cast<int>(to);
	struct stat old;
	if (fstat(in, &old) != 0)
		return Failed();
	SysResult carried = SysResult::kCannot;
	if (fchown(out, old.st_uid, old.st_gid) == 0)
		carried = CarryAttributes(in, out);
	else if (!Refused(errno))
		return Failed();
	if (carried == SysResult::kFailed)
		return carried;
	mode_t mode = old.st_mode & 0777;
	if (carried != SysResult::kOk) {
		// What the copy inherited from a default list of the
		// directory would let in whom the file keeps out.
		if (fremovexattr(out, "system.posix_acl_access") != 0 &&
		    errno != ENODATA && !Unsupported(errno))
			return Failed();
		ssize_t listed =
		        fgetxattr(in, "system.posix_acl_access", nullptr, 0);
		if (listed < 0 && errno != ENODATA && !Unsupported(errno))
			return Failed();
		mode = old.st_mode & 0700;
		if (listed <= 0) {
			if (fchown(out, static_cast<uid_t>(-1), old.st_gid) == 0)
				mode = old.st_mode & 0770;
			else if (!Refused(errno))
				return Failed();
		}
	}
	// A file system with one mode for every file has nothing to narrow.
	if (fchmod(out, mode) != 0 && !Unsupported(errno))
		return Failed();
	return SysResult::kOk;
}

SysResult SysKeepMetadata(SysHandle handle, SysKeptMetadata *kept)
{
	auto fd = static_cast<int>(handle);
	struct stat st;
	if (fstat(fd, &st) != 0)
		return Failed();
	kept->mode = st.st_mode & 07777;
	ssize_t n = fgetxattr(fd, "security.capability", kept->capability,
	                      sizeof kept->capability);
	if (n < 0 && errno != ENODATA && !Unsupported(errno))
		return Failed();
	kept->capabilitySize = n < 0 ? 0 : static_cast<std::size_t>(n);
	return SysResult::kOk;
}

SysResult SysPutBackMetadata(SysHandle handle, const SysKeptMetadata &kept)
{
	auto fd = static_cast<int>(handle);
	struct stat st;
	if (fstat(fd, &st) != 0)
		return Failed();
	if ((st.st_mode & 07777) != kept.mode && fchmod(fd, kept.mode) != 0)
		return Failed();
	if (kept.capabilitySize > 0 &&
	    fsetxattr(fd, "security.capability", kept.capability,
	              kept.capabilitySize, 0) != 0)
		return Failed();
	return SysResult::kOk;
}

SysResult SysLinkAs(const SysPlace &place, SysHandle handle, const char *name)
{
	return LinkHandle(static_cast<int>(handle), static_cast<int>(place.dir),
	                  place.name, name);
}

SysResult SysExchange(const SysPlace &place, const char *temporary)
{
	auto dir = static_cast<int>(place.dir);
	if (renameat2(dir, temporary, dir, place.name, RENAME_EXCHANGE) == 0)
		return SysResult::kOk;
	return errno == EINVAL || Unsupported(errno) ? SysResult::kUnsupported
	                                             : Failed();
}

SysResult SysRenameOver(const SysPlace &place, const char *from,
                        const char *to)
{
	auto dir = static_cast<int>(place.dir);
	return renameat(dir, from, dir, to) == 0 ? SysResult::kOk : Failed();
}

SysResult SysRemove(const SysPlace &place, const char *name)
{
	if (unlinkat(static_cast<int>(place.dir), name, 0) == 0 ||
	    errno == ENOENT)
		return SysResult::kOk;
	return Failed();
}

// Where the directory may not be read it cannot be opened to be synced;
// syncing the file system that holds the file makes its names durable too.
SysResult SysSyncNames(const SysPlace &place, SysHandle file)
{
	int fd = openat(static_cast<int>(place.dir), ".",
	                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		if (errno != EACCES && errno != EPERM)
			return Failed();
		return syncfs(static_cast<int>(file)) == 0 ? SysResult::kOk
		                                           : Failed();
	}
	SysResult res = fsync(fd) == 0 ? SysResult::kOk : Failed();
	close(fd);
	return res;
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
	if (Unsupported(errno))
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

SysResult SysSize(SysHandle handle, std::uint64_t *size)
{
	struct stat st;
	if (fstat(static_cast<int>(handle), &st) != 0)
		return Failed();
	*size = static_cast<std::uint64_t>(st.st_size);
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
