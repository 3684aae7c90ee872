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
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Symbolic links followed to the file, as the system itself allows.
constexpr int kMaxLinks = 40;
constexpr std::size_t kLinkRoom = 4096;
// The most that a file's extended attributes take on Linux.
constexpr std::size_t kAttrRoom = std::size_t{64} * 1024;
constexpr std::size_t kSmallFileRoom = 512;
// The most supplementary groups a process has on Linux (NGROUPS_MAX).
constexpr std::size_t kMaxGroups = 65536;
// The inode flags a user sets to say how a file is kept (chattr d, A, S,
// c, m); they go with the content to its new file.
constexpr int kCarriedFlags =
        FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL;

char attrNames[kAttrRoom];
char otherNames[kAttrRoom];
unsigned char attrValue[kAttrRoom];
unsigned char otherValue[kAttrRoom];
gid_t groups[kMaxGroups];

// A call cut short by a signal (EINTR: a FUSE request interrupted, which
// then did nothing) is made again. Never close: its descriptor is gone
// whatever it reports.
template <typename Call>
auto Restarted(Call call)
{
	auto rc = call();
	while (rc < 0 && errno == EINTR)
		rc = call();
	return rc;
}

SysResult Failed()
{
	// A network server that no longer has the file (or its directory)
	// a handle stands for: another program removed or replaced it.
	if (errno == ESTALE)
		NoteFailure("changed by another program while it was "
		            "converted (Stale file handle)");
	else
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

// The name under /proc through which fd's file can be opened or linked
// without a name of its own.
constexpr std::size_t kSelfRoom = 64;
void SelfPath(int fd, char (&out)[kSelfRoom])
{
	(void)std::snprintf(out, sizeof out, "/proc/self/fd/%d", fd);
}

// Whether /proc is there: without it, ENOENT from a /proc name says
// nothing about the file. Known once it is answered: a run's mounts are
// its caller's. A look that fails otherwise answers nothing, and the way
// without /proc, which checks what it opens, is taken.
bool HaveProc()
{
	static int have = -1;
	if (have < 0) {
		int saved = errno;
		if (access("/proc/self/fd", F_OK) == 0)
			have = 1;
		else if (errno == ENOENT)
			have = 0;
		errno = saved;
	}
	return have == 1;
}

// Opens the file that the handle `named` only names, so that nothing but
// the file that was looked at is opened. Without /proc, by its name in dir,
// following a symbolic link as the caller did (`follow`), with the identity
// checked after: another file that took the name meanwhile is not taken for
// it.
SysResult Reopen(int named, int dir, const char *name, int follow, int oflags,
                 int *out)
{
	char self[kSelfRoom];
	SelfPath(named, self);
	int flags = oflags | O_CLOEXEC | O_NOCTTY;
	int fd = Restarted([&] { return open(self, flags); });
	if (fd >= 0) {
		*out = fd;
		return SysResult::kOk;
	}
	if (errno != ENOENT || HaveProc())
		return Failed();
	// A device opened by mistake is closed before any read.
	fd = Restarted(
	        [&] { return openat(dir, name, flags | follow | O_NONBLOCK); });
	if (fd < 0)
		return Failed();
	struct stat want;
	struct stat got;
	if (fstat(named, &want) != 0 || fstat(fd, &got) != 0) {
		SysResult res = Failed();
		close(fd);
		return res;
	}
	if (want.st_dev != got.st_dev || want.st_ino != got.st_ino) {
		close(fd);
		NoteFailure("replaced by another program while it was opened");
		return SysResult::kFailed;
	}
	*out = fd;
	return SysResult::kOk;
}

// Locks the open file without waiting: a file held by another is an open
// that fails.
SysResult Lock(int fd, int lock)
{
	if (Restarted([&] { return flock(fd, lock | LOCK_NB); }) == 0)
		return SysResult::kOk;
	if (errno == EWOULDBLOCK)
		NoteFailure("locked by another process");
	return Failed();
}

// Locks the file of *fd against everyone else. An NFSv4 client takes an
// exclusive lock only through a descriptor open for writing, and says so
// with EBADF: the lock is then taken through one, which replaces *fd. Only
// a file system that refuses the lock otherwise is opened for writing, so
// an overlay never copies a file up for it.
SysResult LockExclusive(int dir, const char *name, int *fd)
{
	if (Restarted([&] { return flock(*fd, LOCK_EX | LOCK_NB); }) == 0)
		return SysResult::kOk;
	if (errno != EBADF)
		return Lock(*fd, LOCK_EX);
	int writable = -1;
	SysResult res = Reopen(*fd, dir, name, O_NOFOLLOW, O_RDWR, &writable);
	if (res != SysResult::kOk)
		return res;
	// A shared lock on the first descriptor would keep the second out;
	// converting a lock is no more atomic than this, and the commit
	// checks the file again.
	(void)flock(*fd, LOCK_UN);
	res = Lock(writable, LOCK_EX);
	if (res != SysResult::kOk) {
		close(writable);
		return res;
	}
	close(*fd);
	*fd = writable;
	return SysResult::kOk;
}

// Opens the regular file at name in dir for reading, looked at before it
// is opened so that no FIFO or device is ever opened. `fromServer`: the
// look asks the file system itself, so that a network client learns the
// file's length there and drops pages that a change made stale.
SysResult OpenRegular(int dir, const char *name, int follow, int *out,
                      bool fromServer = false)
{
	int named = Restarted(
	        [&] { return openat(dir, name, O_PATH | O_CLOEXEC | follow); });
	if (named < 0) {
		if (errno != ENOENT)
			return Failed();
		NoteFailure(std::strerror(errno));
		return SysResult::kNotFound;
	}
	mode_t mode = 0;
	struct stat st;
	struct statx stx;
	bool looked = false;
	if (fromServer) {
		looked = statx(named, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
		               STATX_TYPE | STATX_SIZE, &stx) == 0;
		if (looked)
			mode = stx.stx_mode;
	} else {
		looked = fstat(named, &st) == 0;
		if (looked)
			mode = st.st_mode;
	}
	SysResult res = looked ? SysResult::kOk : Failed();
	const char *why = looked ? NotRegular(mode) : nullptr;
	if (why != nullptr) {
		NoteFailure(why);
		res = SysResult::kFailed;
	}
	if (res == SysResult::kOk)
		res = Reopen(named, dir, name, follow, O_RDONLY, out);
	close(named);
	return res;
}

// Opens the directory of a file: for reading where it may, so that its
// names can be made durable through it; else only to name it, which needs
// no right to list it.
SysResult OpenDirectory(int from, const char *path, int *dir)
{
	int fd = Restarted([&] {
		return openat(from, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	});
	if (fd < 0 && (errno == EACCES || errno == EPERM))
		fd = Restarted([&] {
			return openat(from, path,
			              O_PATH | O_DIRECTORY | O_CLOEXEC);
		});
	if (fd < 0)
		return Failed();
	*dir = fd;
	return SysResult::kOk;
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
	int fd = -1;
	SysResult res = OpenDirectory(from, dirPath, &fd);
	if (res != SysResult::kOk)
		return res;
	std::memcpy(name, base, std::strlen(base) + 1);
	*dir = fd;
	return SysResult::kOk;
}

// Follows symbolic links from place to the file they end at, so that a
// link stays a link and the file it points to is replaced; *st describes
// that file. kNotFound: the name leads nowhere.
SysResult FollowLinks(SysPlace *place, struct stat *st)
{
	for (int hop = 0; hop < kMaxLinks; hop++) {
		if (fstatat(static_cast<int>(place->dir), place->name, st,
		            AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT)
				return Failed();
			NoteFailure(std::strerror(errno));
			return SysResult::kNotFound;
		}
		if (!S_ISLNK(st->st_mode))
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

bool SameFile(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// Reads a small file of the system, such as one under /proc.
SysResult ReadSmall(const char *path, char *buffer, std::size_t size)
{
	int fd = Restarted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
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

// The id that stands for an unknown one; kNotFound where the system does
// not say.
SysResult OverflowId(const char *path, unsigned long long *id)
{
	char text[kSmallFileRoom];
	SysResult res = ReadSmall(path, text, sizeof text);
	if (res != SysResult::kOk)
		return res;
	char *end = nullptr;
	errno = 0;
	*id = std::strtoull(text, &end, 10);
	if (errno != 0 || end == text) {
		NoteFailure("cannot tell which id stands for an unknown one");
		return SysResult::kFailed;
	}
	return SysResult::kOk;
}

// Whether this process's view of users shows the file's owner (or its
// group) as the overflow id: the id it stands for outside is unknown, and
// giving a new file the overflow id would name a stranger.
SysResult Unmapped(const char *map, const char *overflow, unsigned long long id,
                   bool *unmapped)
{
	unsigned long long stranger = 0;
	bool every = true;
	*unmapped = false;
	SysResult res = OverflowId(overflow, &stranger);
	if (res == SysResult::kNotFound) {
		*unmapped = true; // nothing tells: no id is given away
		return SysResult::kOk;
	}
	if (res != SysResult::kOk)
		return res;
	if (id != stranger)
		return SysResult::kOk;
	if (SeesEveryId(map, &every) != SysResult::kOk)
		return SysResult::kFailed;
	*unmapped = !every;
	return SysResult::kOk;
}

SysResult OwnerUnmapped(const struct stat &st, bool *owner, bool *group)
{
	if (Unmapped("/proc/self/uid_map", "/proc/sys/fs/overflowuid",
	             st.st_uid, owner) != SysResult::kOk)
		return SysResult::kFailed;
	return Unmapped("/proc/self/gid_map", "/proc/sys/fs/overflowgid",
	                st.st_gid, group);
}

// The facts about the locked file and its directory. A file is a mount
// of its own in dir, as a file bound into a container is, when their mount
// ids differ: renaming over its name cannot work. A kernel that gives no
// mount ids cannot tell; the rename then fails, and the file stays.
SysResult Describe(int fd, int dir, SysFacts *facts)
{
	struct statx file;
	struct statx parent;
	unsigned want = STATX_BASIC_STATS | STATX_MNT_ID;
	if (statx(fd, "", AT_EMPTY_PATH, want, &file) != 0 ||
	    statx(dir, "", AT_EMPTY_PATH, want, &parent) != 0)
		return Failed();
	*facts = SysFacts{};
	facts->id.volume = makedev(file.stx_dev_major, file.stx_dev_minor);
	facts->id.file = file.stx_ino;
	facts->id.size = file.stx_size;
	facts->links = file.stx_nlink;
	facts->mountedOn =
	        (file.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0 &&
	        file.stx_mnt_id != parent.stx_mnt_id;
	auto flagged = parent.stx_attributes_mask & parent.stx_attributes;
	facts->dir.appendOnly = (flagged & STATX_ATTR_APPEND) != 0;
	facts->dir.immutable = (flagged & STATX_ATTR_IMMUTABLE) != 0;
	if (facts->dir.immutable)
		return SysResult::kOk;
	if (faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0)
		facts->dir.takesNewFiles = true;
	else if (errno != EACCES && errno != EPERM && errno != EROFS)
		return Failed();
	return SysResult::kOk;
}

// Renames `from` to `to` only while nothing has that name, in one step.
// kUnsupported: this file system cannot promise that (NFS, sshfs, FUSE).
SysResult RenameNoReplace(int dir, const char *from, const char *to)
{
	if (Restarted([&] {
		    return renameat2(dir, from, dir, to, RENAME_NOREPLACE);
	    }) == 0)
		return SysResult::kOk;
	if (errno == EEXIST)
		return SysResult::kExists;
	if (errno == EINVAL || Unsupported(errno))
		return SysResult::kUnsupported;
	return Failed();
}

// Renames `from` to `to` after a look that nothing has that name: the gap
// between the two is left where no one-step way serves.
SysResult RenameAfterLook(int dir, const char *from, const char *to)
{
	struct stat st;
	if (fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
		return SysResult::kExists;
	if (errno != ENOENT)
		return Failed();
	return Restarted([&] { return renameat(dir, from, dir, to); }) == 0
	               ? SysResult::kOk
	               : Failed();
}

// Renames `from` to `to` only while nothing has that name, with a look
// first where the file system cannot promise it in one step. Both names
// are the file system's to resolve (a network client's server), so that
// what moves is what has the name there, whatever this client saw.
SysResult RenameLooking(int dir, const char *from, const char *to)
{
	SysResult res = RenameNoReplace(dir, from, to);
	return res == SysResult::kUnsupported ? RenameAfterLook(dir, from, to)
	                                      : res;
}

// A second name `to` for the file `from`, which a file at `to` refuses in
// one step, even where rename cannot (NFS, sshfs). kUnsupported: no hard
// links here. A link the server made while its answer was lost comes back
// as EEXIST: it is the same file.
SysResult LinkFresh(int dir, const char *from, const char *to)
{
	if (Restarted([&] { return linkat(dir, from, dir, to, 0); }) == 0)
		return SysResult::kOk;
	if (errno == EPERM || Unsupported(errno))
		return SysResult::kUnsupported;
	if (errno != EEXIST)
		return Failed();
	struct stat old;
	struct stat taken;
	if (fstatat(dir, from, &old, AT_SYMLINK_NOFOLLOW) != 0 ||
	    fstatat(dir, to, &taken, AT_SYMLINK_NOFOLLOW) != 0)
		return Failed();
	return SameFile(old, taken) ? SysResult::kOk : SysResult::kExists;
}

// Gives the new file `from`, named by this run and so seen right by this
// client, the name `to`, which other programs use: a save of theirs that
// lands there at any moment is never replaced. Where rename cannot promise
// that, `to` becomes a second link, then `from` goes; only a file system
// without hard links gets the look of RenameAfterLook, and its gap.
SysResult NameFresh(int dir, const char *from, const char *to)
{
	SysResult renamed = RenameNoReplace(dir, from, to);
	if (renamed != SysResult::kUnsupported)
		return renamed;
	SysResult linked = LinkFresh(dir, from, to);
	if (linked == SysResult::kUnsupported)
		return RenameAfterLook(dir, from, to);
	if (linked != SysResult::kOk)
		return linked;
	if (Restarted([&] { return unlinkat(dir, from, 0); }) == 0)
		return SysResult::kOk;
	// Both names lead to the file: the rename did not happen, so the new
	// name goes again, and the reason is the first failure's.
	SysResult res = Failed();
	(void)unlinkat(dir, to, 0);
	return res;
}

// Links the open file fd as name in dir: through /proc where it is there
// (`proc`), else through the handle itself (AT_EMPTY_PATH, which the system
// refuses with ENOENT to a process without CAP_DAC_READ_SEARCH). Returns
// what linkat does. The unnamed file's creation asks the same way, so that
// a file is made unnamed only where it can be linked.
int LinkOpen(int fd, int dir, const char *name, bool proc)
{
	if (!proc)
		return Restarted([&] {
			return linkat(fd, "", dir, name, AT_EMPTY_PATH);
		});
	char self[kSelfRoom];
	SelfPath(fd, self);
	return Restarted([&] {
		return linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW);
	});
}

// What a link refused with err tells: the name is taken, the file system
// has no hard links, or it has none more for this file here (EPERM, which
// some file systems also give for having none, EMLINK, EXDEV). errno is
// err after it, for a caller that fails with it.
SysResult LinkRefused(int err)
{
	errno = err;
	if (err == EEXIST)
		return SysResult::kExists;
	if (Unsupported(err))
		return SysResult::kUnsupported;
	if (err == EPERM || err == EMLINK || err == EXDEV)
		return SysResult::kCannot;
	return Failed();
}

// Links the file fd as name in dir, as LinkOpen does, else through the
// file's own name oldName, where it has one (*byName: the new name then
// leads to whatever had that name).
SysResult LinkHandle(int fd, int dir, const char *oldName, const char *name,
                     bool *byName)
{
	*byName = false;
	bool proc = HaveProc();
	if (LinkOpen(fd, dir, name, proc) == 0)
		return SysResult::kOk;
	int err = errno;
	// Through /proc, ENOENT says the file has lost its last name.
	if (err == ENOENT && proc)
		return SysResult::kChanged;
	if (err == ENOENT && oldName != nullptr) {
		*byName = true;
		if (Restarted([&] {
			    return linkat(dir, oldName, dir, name, 0);
		    }) == 0)
			return SysResult::kOk;
		err = errno;
	}
	return LinkRefused(err);
}

// Whether an unnamed file can be given a name later, as LinkHandle would
// give it one. Without /proc, asked by linking it as ".", which exists:
// EEXIST says the link would be made, and no name is.
bool CanBeNamed(int fd, int dir)
{
	bool proc = HaveProc();
	return proc || (LinkOpen(fd, dir, ".", proc) != 0 && errno == EEXIST);
}

// Whether this process holds capability `cap`, effective.
SysResult HasCapability(int cap, bool *has)
{
	__user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
	if (syscall(SYS_capget, &head, data) != 0)
		return Failed();
	auto bit = static_cast<unsigned>(cap);
	*has = (data[bit / 32].effective & (1U << (bit % 32))) != 0;
	return SysResult::kOk;
}

// Whether this process is in group gid.
SysResult InGroup(gid_t gid, bool *in)
{
	*in = getegid() == gid;
	int n = *in ? 0 : getgroups(static_cast<int>(kMaxGroups), groups);
	if (n < 0)
		return Failed();
	for (int i = 0; i < n; i++)
		*in = *in || groups[i] == gid;
	return SysResult::kOk;
}

} // namespace

SysResult SysOpenForReading(const char *path, SysHandle *handle,
                            SysFacts *facts)
{
	int fd = -1;
	SysResult res = OpenRegular(AT_FDCWD, path, 0, &fd);
	struct stat st;
	if (res == SysResult::kOk)
		res = Lock(fd, LOCK_SH);
	// Described under the lock: only that state was read.
	if (res == SysResult::kOk && fstat(fd, &st) != 0)
		res = Failed();
	if (res != SysResult::kOk) {
		if (fd >= 0)
			close(fd);
		return res;
	}
	*handle = fd;
	*facts = SysFacts{};
	facts->id = IdentityOf(st);
	facts->links = st.st_nlink;
	return SysResult::kOk;
}

SysResult SysFindTarget(const char *path, SysPlace *place, SysIdentity *named)
{
	place->dir = kNoHandle;
	int dir = -1;
	SysResult res = EnterDirectoryOf(AT_FDCWD, path, &dir, place->name);
	if (res != SysResult::kOk)
		return res;
	place->dir = dir;
	struct stat st;
	res = FollowLinks(place, &st);
	if (res != SysResult::kOk) {
		SysLeave(place);
		return res;
	}
	*named = IdentityOf(st);
	return SysResult::kOk;
}

SysResult SysOpenTarget(SysHandle read, SysPlace *place, SysHandle *handle)
{
	auto fd = static_cast<int>(read);
	auto dir = static_cast<int>(place->dir);
	*handle = kNoHandle;
	SysResult res = SysResult::kOk;
	if (fd < 0)
		res = OpenRegular(dir, place->name, O_NOFOLLOW, &fd);
	if (res == SysResult::kOk)
		res = LockExclusive(dir, place->name, &fd);
	if (res != SysResult::kOk) {
		if (fd >= 0)
			close(fd);
		return res;
	}
	*handle = fd;
	return SysResult::kOk;
}

// Asked without opening the file for writing.
SysResult SysMayWrite(const SysPlace &place, SysHandle /*handle*/)
{
	if (faccessat(static_cast<int>(place.dir), place.name, W_OK,
	              AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
		return Failed();
	return SysResult::kOk;
}

SysResult SysDescribeTarget(const SysPlace &place, SysHandle handle,
                            SysFacts *facts)
{
	return Describe(static_cast<int>(handle), static_cast<int>(place.dir),
	                facts);
}

SysResult SysOpenForWriting(const SysPlace &place, SysHandle target,
                            SysHandle *writable)
{
	int fd = -1;
	SysResult res =
	        Reopen(static_cast<int>(target), static_cast<int>(place.dir),
	               place.name, O_NOFOLLOW, O_RDWR, &fd);
	if (res == SysResult::kOk)
		*writable = fd;
	return res;
}

SysResult SysOpenFresh(const SysPlace &place, const char *name,
                       SysHandle *handle)
{
	int fd = -1;
	SysResult res = OpenRegular(static_cast<int>(place.dir), name,
	                            O_NOFOLLOW, &fd, true);
	if (res != SysResult::kOk)
		return res;
	// Only advice: where the pages cannot be dropped, the open and the
	// attributes are what asks a network file system for the server's
	// state.
	(void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
	*handle = fd;
	return SysResult::kOk;
}

// A descriptor, of the kind a fresh open takes.
SysResult SysReserveHandle(const SysPlace &place, SysHandle *handle)
{
	int fd = fcntl(static_cast<int>(place.dir), F_DUPFD_CLOEXEC, 0);
	if (fd < 0)
		return Failed();
	*handle = fd;
	return SysResult::kOk;
}

// Asked of the file system itself: a network client answers from the
// server, not from what it cached of the name or the file.
SysResult SysIdentify(const SysPlace &place, const char *name, SysIdentity *id)
{
	struct statx st;
	if (statx(static_cast<int>(place.dir), name,
	          AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
	          STATX_TYPE | STATX_INO | STATX_SIZE, &st) != 0)
		return errno == ENOENT ? SysResult::kNotFound : Failed();
	*id = SysIdentity{};
	id->volume = makedev(st.stx_dev_major, st.stx_dev_minor);
	id->file = st.stx_ino;
	id->size = st.stx_size;
	return SysResult::kOk;
}

// A FUSE file system answers with whatever its program says: sshfs says
// one link for every file. Its count is no fact.
SysResult SysLinkCount(SysHandle handle, std::uint64_t *links)
{
	struct statfs fs;
	if (Restarted([&] { return fstatfs(static_cast<int>(handle), &fs); }) !=
	    0)
		return Failed();
	if (fs.f_type == FUSE_SUPER_MAGIC)
		return SysResult::kUnsupported;
	struct statx st;
	if (statx(static_cast<int>(handle), "",
	          AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK, &st) != 0)
		return Failed();
	*links = st.stx_nlink;
	return SysResult::kOk;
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

SysResult SysCreateUnnamed(const SysPlace &place, SysHandle *handle)
{
	auto dir = static_cast<int>(place.dir);
	int fd = Restarted([&] {
		return openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	});
	if (fd < 0)
		return SysResult::kUnsupported;
	// An unnamed file that could never be named is none.
	if (!CanBeNamed(fd, dir)) {
		close(fd);
		return SysResult::kUnsupported;
	}
	*handle = fd;
	return SysResult::kOk;
}

SysResult SysCreateNamed(const SysPlace &place, const char *name,
                         SysHandle *handle)
{
	int fd = Restarted([&] {
		return openat(static_cast<int>(place.dir), name,
		              O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY |
		                      O_NOFOLLOW,
		              0600);
	});
	if (fd < 0)
		return errno == EEXIST ? SysResult::kExists : Failed();
	*handle = fd;
	return SysResult::kOk;
}

SysResult SysNameNew(const SysPlace &place, SysHandle handle,
                     const char *current, const char *name)
{
	auto dir = static_cast<int>(place.dir);
	if (current[0] != '\0')
		return NameFresh(dir, current, name);
	bool byName = false;
	SysResult res = LinkHandle(static_cast<int>(handle), dir, nullptr, name,
	                           &byName);
	if (res == SysResult::kUnsupported || res == SysResult::kCannot)
		return Failed();
	return res;
}

SysResult SysOwnerOf(SysHandle from, SysHandle to, SysOwnerFacts *facts)
{
	struct stat old;
	struct stat now;
	if (fstat(static_cast<int>(from), &old) != 0 ||
	    fstat(static_cast<int>(to), &now) != 0)
		return Failed();
	*facts = SysOwnerFacts{};
	facts->same = old.st_uid == now.st_uid && old.st_gid == now.st_gid;
	facts->owner = old.st_uid;
	facts->group = old.st_gid;
	facts->mode = old.st_mode & 07777;
	// Asked even where the ids look the same: two ids this process cannot
	// name both show as the overflow id. Without /proc nothing tells
	// which id that is, and ids that look the same are taken as they are.
	if (facts->same && !HaveProc()) {
		facts->ownerKnown = true;
		facts->groupKnown = true;
		return SysResult::kOk;
	}
	bool owner = false;
	bool group = false;
	if (OwnerUnmapped(old, &owner, &group) != SysResult::kOk)
		return SysResult::kFailed;
	facts->ownerKnown = !owner;
	facts->groupKnown = !group;
	return SysResult::kOk;
}

SysResult SysCarryMetadata(SysHandle from, SysHandle to,
                           const SysOwnerFacts &owner)
{
	auto out = static_cast<int>(to);
	auto in = static_cast<int>(from);
	// Owner first: changing it clears set-id bits and capabilities,
	// which come after.
	if (!owner.same && fchown(out, owner.owner, owner.group) != 0)
		return Refused(errno) ? SysResult::kCannot : Failed();
	SysResult res = CarryAttributes(in, out);
	if (res == SysResult::kOk)
		res = CarryFlags(in, out);
	if (res != SysResult::kOk)
		return res;
	// Last: with an access control list, the group bits are its mask.
	if (fchmod(out, owner.mode) == 0)
		return SysResult::kOk;
	return Refused(errno) ? SysResult::kCannot : Failed();
}

SysResult SysCarryToCopy(SysHandle from, SysHandle to,
                         const SysOwnerFacts &owner)
{
	auto out = static_cast<int>(to);
	if (fchown(out, owner.owner, owner.group) != 0)
		return Refused(errno) ? SysResult::kCannot : Failed();
	SysResult res = CarryAttributes(static_cast<int>(from), out);
	if (res != SysResult::kOk)
		return res;
	// A file system with one mode for every file has nothing to narrow.
	if (fchmod(out, owner.mode) != 0 && !Unsupported(errno))
		return Failed();
	return SysResult::kOk;
}

SysResult SysHasAccessList(SysHandle from, bool *listed)
{
	ssize_t n = fgetxattr(static_cast<int>(from), "system.posix_acl_access",
	                      nullptr, 0);
	if (n < 0 && errno != ENODATA && !Unsupported(errno))
		return Failed();
	*listed = n > 0;
	return SysResult::kOk;
}

SysResult SysGiveGroup(SysHandle to, const SysOwnerFacts &owner)
{
	if (fchown(static_cast<int>(to), static_cast<uid_t>(-1), owner.group) ==
	    0)
		return SysResult::kOk;
	return Refused(errno) ? SysResult::kCannot : Failed();
}

SysResult SysNarrowCopy(SysHandle /*from*/, SysHandle to,
                        const SysOwnerFacts &owner, bool withGroup)
{
	auto out = static_cast<int>(to);
	// What the copy inherited from a default list of the directory would
	// let in whom the file keeps out.
	if (fremovexattr(out, "system.posix_acl_access") != 0 &&
	    errno != ENODATA && !Unsupported(errno))
		return Failed();
	if (fchmod(out, owner.mode & (withGroup ? 0770 : 0700)) != 0 &&
	    !Unsupported(errno))
		return Failed();
	return SysResult::kOk;
}

SysResult SysKeepMetadata(SysHandle handle, SysKeptMetadata *kept)
{
	auto fd = static_cast<int>(handle);
	struct stat st;
	*kept = SysKeptMetadata{};
	if (fstat(fd, &st) != 0)
		return Failed();
	kept->mode = st.st_mode & 07777;
	ssize_t n = fgetxattr(fd, "security.capability", kept->capability,
	                      sizeof kept->capability);
	if (n < 0 && errno != ENODATA && !Unsupported(errno))
		return Failed();
	kept->capabilitySize = n < 0 ? 0 : static_cast<std::size_t>(n);
	kept->setUser = (st.st_mode & S_ISUID) != 0;
	kept->setGroup =
	        (st.st_mode & S_ISGID) != 0 && (st.st_mode & S_IXGRP) != 0;
	if (!kept->setUser && !kept->setGroup && kept->capabilitySize == 0)
		return SysResult::kOk;
	bool owner = false;
	bool group = false;
	if (OwnerUnmapped(st, &owner, &group) != SysResult::kOk ||
	    HasCapability(CAP_FSETID, &kept->mayKeepSetIds) != SysResult::kOk ||
	    HasCapability(CAP_FOWNER, &kept->mayActAsOwner) != SysResult::kOk ||
	    HasCapability(CAP_SETFCAP, &kept->maySetCapability) !=
	            SysResult::kOk ||
	    InGroup(st.st_gid, &kept->inGroup) != SysResult::kOk)
		return SysResult::kFailed;
	kept->idsCount = !owner && !group;
	kept->ownerIsThis = geteuid() == st.st_uid;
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

SysResult SysLinkAs(const SysPlace &place, SysHandle handle, const char *name,
                    bool *byName)
{
	return LinkHandle(static_cast<int>(handle), static_cast<int>(place.dir),
	                  place.name, name, byName);
}

SysResult SysExchange(const SysPlace &place, const char *temporary)
{
	auto dir = static_cast<int>(place.dir);
	if (Restarted([&] {
		    return renameat2(dir, temporary, dir, place.name,
		                     RENAME_EXCHANGE);
	    }) == 0)
		return SysResult::kOk;
	return errno == EINVAL || Unsupported(errno) ? SysResult::kUnsupported
	                                             : Failed();
}

// flock binds only the programs that ask for it: a rename over the file
// could replace a change made without it.
SysResult SysReplaceHeld(const SysPlace &, const char *)
{
	return SysResult::kUnsupported;
}

SysResult SysRenameFresh(const SysPlace &place, const char *from,
                         const char *to)
{
	return RenameLooking(static_cast<int>(place.dir), from, to);
}

SysResult SysRemove(const SysPlace &place, const char *name)
{
	if (Restarted([&] {
		    return unlinkat(static_cast<int>(place.dir), name, 0);
	    }) == 0 ||
	    errno == ENOENT)
		return SysResult::kOk;
	return Failed();
}

// The directory's handle syncs its names where it was opened for reading;
// where it may not be read, it could only name it, and syncing the file
// system that holds the file makes its names durable too, as it does where
// a directory cannot be synced alone.
SysResult SysSyncNames(const SysPlace &place, SysHandle file)
{
	if (fsync(static_cast<int>(place.dir)) == 0)
		return SysResult::kOk;
	// EINVAL: a file system that cannot sync a directory by itself.
	if (errno != EBADF && errno != EINVAL)
		return Failed();
	return syncfs(static_cast<int>(file)) == 0 ? SysResult::kOk : Failed();
}

SysResult SysReserve(SysHandle handle, std::uint64_t size)
{
	if (size == 0)
		return SysResult::kOk;
	if (Restarted([&] {
		    return fallocate(static_cast<int>(handle),
		                     FALLOC_FL_KEEP_SIZE, 0,
		                     static_cast<off_t>(size));
	    }) == 0)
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

// Some file systems (FAT through FUSE) cannot truncate at all: a file
// that has its length already is left alone.
SysResult SysSetLength(SysHandle handle, std::uint64_t size)
{
	std::uint64_t now = 0;
	if (SysSize(handle, &now) != SysResult::kOk)
		return SysResult::kFailed;
	if (now != size && Restarted([&] {
		                   return ftruncate(static_cast<int>(handle),
		                                    static_cast<off_t>(size));
	                   }) != 0)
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
