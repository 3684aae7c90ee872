// What each operating system does for the file layer: small steps on files
// and directories, one implementation per system. The decisions (which way a
// file is replaced, in what order, what is checked at the commit, what is
// undone on failure) are made once, above these steps, in
// file_replacement.cpp. No system header is named here, so that the file
// layer's own names cannot collide with one.
//
// Every step that fails records why with NoteFailure, where it failed, and
// returns kFailed; the caller gives up. The other results are facts about a
// file or a directory. Where a step reports that the system does not do
// something (kUnsupported, kCannot), it notes nothing: the caller decides
// what follows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "failure_reason.h"

using SysHandle = std::intptr_t;
constexpr SysHandle kNoHandle = -1;

enum class SysResult {
	kOk,
	kFailed,      // the reason is noted
	kNotFound,    // the file does not exist (an open)
	kExists,      // the name is taken (a new name)
	kCannot,      // the system does not let this process do it (metadata,
	              // a link)
	kUnsupported, // the file system has no such thing
	kChanged,     // another program changed or replaced the file
};

// Where a file stands: an open handle of its directory and its name in it.
// Operations relative to it work for any path the system can open, however
// long, and are not fooled by a directory renamed meanwhile.
constexpr std::size_t kSysNameRoom = 1024; // a name in UTF-8, terminator too
struct SysPlace {
	SysHandle dir;
	char name[kSysNameRoom];
};

// Which file it is, and how long.
struct SysIdentity {
	std::uint64_t volume;
	std::uint64_t file;
	std::uint64_t size;
};

// What a directory lets this process do with names in it.
struct SysDirectoryFacts {
	bool takesNewFiles; // this process may create a file in it
	bool appendOnly;    // names can be added, never replaced or removed
	bool immutable;     // no name can change at all
};

struct SysFacts {
	SysIdentity id;
	std::uint64_t links;
	bool mountedOn; // a mount of its own: its name cannot be renamed over
	SysDirectoryFacts dir;
};

// The longest name a directory entry takes, and how many of those units
// the first `bytes` bytes of a UTF-8 name fill (bytes on POSIX, UTF-16
// units on Windows).
constexpr std::size_t kSysMaxNameUnits = 255;
std::size_t SysNameUnits(const char *name, std::size_t bytes);

// What a write into a file can take away from it, saved to be put back,
// and what this process may do to put it back.
constexpr std::size_t kSysKeptRoom = 256;
struct SysKeptMetadata {
	std::uint32_t mode;
	std::size_t capabilitySize; // 0: none
	unsigned char capability[kSysKeptRoom];
	bool setUser;  // set-user-ID, which a write takes away
	bool setGroup; // set-group-ID with group execution, likewise
	// Known only where a write takes something away:
	bool ownerIsThis;   // this process owns the file
	bool inGroup;       // this process is in the file's group
	bool idsCount;      // the owner and group are named in this namespace
	bool mayKeepSetIds; // CAP_FSETID
	bool mayActAsOwner; // CAP_FOWNER
	bool maySetCapability; // CAP_SETFCAP
};

// Opens path for reading with other writers kept out (a shared lock), and
// describes it. A name that is not a regular file fails at once, without
// being opened.
SysResult SysOpenForReading(const char *path, SysHandle *handle,
                            SysFacts *facts);

// Finds the file that path names, through symbolic links: *named is which
// file the name leads to now, and how long it is. Where the system can
// tell before the file is open, place is its directory and name; else
// place->dir stays kNoHandle until SysOpenTarget. kNotFound: the name
// leads nowhere. On failure nothing stays open.
SysResult SysFindTarget(const char *path, SysPlace *place, SysIdentity *named);

// Opens the file just found and locks it against everyone else (an
// exclusive lock). `read`, when not kNoHandle, is the handle it was read
// through, still locked: it becomes the file's (or is closed, where the
// system must open the file anew to lock it), and is closed on failure.
// The file is not opened for writing where the system can lock it
// otherwise: a system that makes a new copy of a file opened so (an
// overlay's lower layer) must not see a change in that.
SysResult SysOpenTarget(SysHandle read, SysPlace *place, SysHandle *handle);

// Whether this process may write the locked file: kFailed, with the
// system's reason, when it may not or that cannot be told.
SysResult SysMayWrite(const SysPlace &place, SysHandle handle);

// The facts about the locked file and its directory.
SysResult SysDescribeTarget(const SysPlace &place, SysHandle handle,
                            SysFacts *facts);

// A second handle of the locked file at place, through which it can be
// written.
SysResult SysOpenForWriting(const SysPlace &place, SysHandle target,
                            SysHandle *writable);

// Which file name beside place leads to, and its size now; kNotFound when
// the name leads nowhere.
SysResult SysIdentify(const SysPlace &place, const char *name, SysIdentity *id);

// How many names the file of handle has now, as its file system says:
// asked afresh where a client caches it. A network client trusts its own
// rename of a name, so this tells what a name it moved leads to where a
// look at the name would not. kUnsupported: the file system's count is no
// fact (FUSE).
SysResult SysLinkCount(SysHandle handle, std::uint64_t *links);

// Opens the regular file that `name` beside place names now, for reading
// only and through a handle of its own: never one that wrote (some file
// systems show such a handle stale bytes), and with what the system caches
// of the file dropped where it can, so that what is read is what the file
// system holds. Other programs may still read, write and rename it.
// kNotFound when the name leads nowhere.
SysResult SysOpenFresh(const SysPlace &place, const char *name,
                       SysHandle *handle);

// A handle that holds what SysOpenFresh will need, and nothing else: held
// from before anything changes and closed just before the fresh open, so
// that a process short of handles fails while nothing has.
SysResult SysReserveHandle(const SysPlace &place, SysHandle *handle);

// Fills buffer with unpredictable bytes.
SysResult SysRandom(unsigned char *buffer, std::size_t size);

// Creates a new file in the directory of place, readable and writable by
// this process alone and without a name, which SysNameNew gives it once it
// is complete. kUnsupported: the system made none, whatever the reason
// (nothing is noted).
SysResult SysCreateUnnamed(const SysPlace &place, SysHandle *handle);

// Creates the new file `name` beside place, readable and writable by this
// process alone. kExists: the name is taken.
SysResult SysCreateNamed(const SysPlace &place, const char *name,
                         SysHandle *handle);

// Gives the new file `handle`, created as `current` (or unnamed, current
// ""), the name `name`, never replacing a file: kExists when the name is
// taken, whenever another program gave it that name (where rename cannot
// refuse to replace, NFS and sshfs, by a second link and the removal of
// `current`).
SysResult SysNameNew(const SysPlace &place, SysHandle handle,
                     const char *current, const char *name);

// Whose the file `from` is, beside the new file `to`.
struct SysOwnerFacts {
	bool same;       // `to` shows `from`'s owner and group already
	bool ownerKnown; // this process can name `from`'s owner: its user
	                 // namespace does not show an unknown one as the
	                 // overflow id
	bool groupKnown; // the same for its group
	// As the system numbers them (POSIX): handed to the steps below.
	std::uint32_t owner;
	std::uint32_t group;
	std::uint32_t mode;
};
SysResult SysOwnerOf(SysHandle from, SysHandle to, SysOwnerFacts *facts);

// Gives the new file exactly the old one's owner, group, permissions
// (set-id bits included), access control list, extended attributes and
// inode flags, removing what it inherited. kCannot: this process may not
// give it all of them.
SysResult SysCarryMetadata(SysHandle from, SysHandle to,
                           const SysOwnerFacts &owner);

// Gives a backup copy `to` of `from` the file's owner, group, permissions
// and extended attributes, its access control list among them. kCannot:
// this process may not give it all of them.
SysResult SysCarryToCopy(SysHandle from, SysHandle to,
                         const SysOwnerFacts &owner);

// Whether who may use `from` is told by an access control list, beyond
// what its permission bits say of its group.
SysResult SysHasAccessList(SysHandle from, bool *listed);

// Gives the copy `to` the file's group alone. kCannot: this process may not.
SysResult SysGiveGroup(SysHandle to, const SysOwnerFacts &owner);

// Lets only the owner use the copy `to` of `from` (and, `withGroup`, the
// members of its group), as far as the file lets them, whatever the copy
// inherited from its directory.
SysResult SysNarrowCopy(SysHandle from, SysHandle to,
                        const SysOwnerFacts &owner, bool withGroup);

// Saves what a write can take away from the file (set-id bits, a
// capability) with what this process may do about it, and puts it back
// after the write.
SysResult SysKeepMetadata(SysHandle handle, SysKeptMetadata *kept);
SysResult SysPutBackMetadata(SysHandle handle, const SysKeptMetadata &kept);

// Gives the locked file `handle` a second name, `name` beside place, never
// replacing a file: kExists when the name is taken, kUnsupported when the
// file system has no hard links, kCannot when it has none more for this
// file there (too many, another mount, refused), kChanged when the file
// has lost its last name. *byName: the link was made through the file's
// name, not its handle, and so leads to whatever had the name then.
SysResult SysLinkAs(const SysPlace &place, SysHandle handle, const char *name,
                    bool *byName);

// Swaps the names of the file at place and of `temporary` beside it in one
// step. kUnsupported: this file system cannot.
SysResult SysExchange(const SysPlace &place, const char *temporary);

// Renames the new file `from` beside place over the locked file at place in
// one step, with the lock kept until the old file has lost its name, so that
// nobody can change it unseen. kUnsupported where the system cannot: its
// lock does not bind other programs (POSIX), or it cannot replace a file
// that is open (Windows without POSIX semantics: FAT, exFAT, before 10
// 1607, Wine).
SysResult SysReplaceHeld(const SysPlace &place, const char *from);

// Renames `from` beside place to `to`, never replacing a file: kExists when
// `to` is taken. Where the file system cannot promise that in one step, a
// look at `to` comes first. What moves is what has the name `from` in the
// file system, not what this process last saw there.
SysResult SysRenameFresh(const SysPlace &place, const char *from,
                         const char *to);

// Removes the file name beside place.
SysResult SysRemove(const SysPlace &place, const char *name);

// Makes the names in place's directory durable; where the directory cannot
// be opened for that, the file system that holds `file`.
SysResult SysSyncNames(const SysPlace &place, SysHandle file);

// Sets aside room for size bytes, so that writing them cannot run out of
// space; never shortens the file. kUnsupported: this file system cannot
// promise that.
SysResult SysReserve(SysHandle handle, std::uint64_t size);

SysResult SysRead(SysHandle handle, void *buffer, std::size_t size,
                  std::size_t *got);
// Fewer than size bytes only where the file ends.
SysResult SysReadAt(SysHandle handle, std::uint64_t offset, void *buffer,
                    std::size_t size, std::size_t *got);
SysResult SysWriteAt(SysHandle handle, std::uint64_t offset, const void *buffer,
                     std::size_t size);
SysResult SysSeek(SysHandle handle, std::uint64_t offset);
SysResult SysSize(SysHandle handle, std::uint64_t *size);
SysResult SysSetLength(SysHandle handle, std::uint64_t size);
SysResult SysSync(SysHandle handle);
SysResult SysClose(SysHandle handle); // releases the handle even on failure

// Releases place's directory handle.
void SysLeave(SysPlace *place);
