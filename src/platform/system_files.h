// What each operating system does for the file layer: small steps on files
// and directories, one implementation per system. The decisions (which way a
// file is replaced, in what order, what is undone on failure) are made once,
// above these steps, in file_replacement.cpp. No system header is named
// here, so that the file layer's own names cannot collide with one.
//
// Every step that fails records why with NoteFailure, where it failed, and
// returns kFailed; the caller gives up. The other results are facts about a
// file or a directory, never a failure in disguise.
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
	kExists,      // the name is taken (creating a backup)
	kCannot,      // the system does not let this process do it (metadata)
	kUnsupported, // the file system has no such thing (reserving room)
};

// Where a file stands: an open handle of its directory and its name in it.
// Operations relative to it work for any path the system can open, however
// long, and are not fooled by a directory renamed meanwhile.
constexpr std::size_t kSysNameRoom = 1024; // a name in UTF-8, terminator too
struct SysPlace {
	SysHandle dir;
	char name[kSysNameRoom];
};

// What tells one state of a file from another: which file it is, and when
// its content or its metadata last changed.
struct SysIdentity {
	std::uint64_t volume;
	std::uint64_t file;
	std::uint64_t size;
	std::int64_t changed[2]; // content, metadata: system time stamps
};

struct SysFacts {
	SysIdentity id;
	std::uint64_t links;
	bool mountedOn; // a mount of its own: its name cannot be renamed over
};

// Opens path for reading with other writers kept out (a shared lock), and
// describes it. A name that is not a regular file fails at once, without
// waiting for a writer or a device.
SysResult SysOpenForReading(const char *path, SysHandle *handle,
                            SysFacts *facts);

// Finds the file that path names, through symbolic links, opens its
// directory, and opens the file for reading and writing with everyone else
// kept out (an exclusive lock). kNotFound: the file does not exist; *place
// is then set up and *handle is kNoHandle.
SysResult SysOpenTarget(const char *path, SysPlace *place, SysHandle *handle,
                        SysFacts *facts);

// Whether a new file can be created in the directory of place: kOk, or
// kCannot when the directory refuses new files to this process.
SysResult SysDirectoryTakesNewFiles(const SysPlace &place);

// Fills buffer with unpredictable bytes.
SysResult SysRandom(unsigned char *buffer, std::size_t size);

// Creates the file name beside place, readable and writable by this process
// alone. kExists: the name is taken.
SysResult SysCreateBeside(const SysPlace &place, const char *name,
                          SysHandle *handle);

// Gives the new file exactly the old one's owner, group, permissions, access
// control list and extended attributes, removing what it inherited.
// kCannot: this process may not give it all of them. Without an old file
// (from is kNoHandle), gives it what any new file of this process gets.
SysResult SysCarryMetadata(SysHandle from, SysHandle to);

// Swaps the names of the file at place and of `temporary` beside it in one
// step, durably: the new file takes the name, the old one the temporary
// name. kUnsupported: this file system cannot.
SysResult SysExchange(const SysPlace &place, const char *temporary);

// Renames `from` beside place to `to`, a name not yet taken (kExists
// otherwise), durably.
SysResult SysRenameBeside(const SysPlace &place, const char *from,
                          const char *to);

// Puts the new file `temporary` in place of the file at place, which stays
// as backup (a name not yet taken; kExists otherwise), durably. Without a
// backup name, a missing file is created, and one that appeared meanwhile
// is someone else's: kFailed. On kFailed the file at place is as it was and
// no backup exists. May close *target, the old file's handle, where the
// system needs it closed.
SysResult SysSwapIn(const SysPlace &place, const char *temporary,
                    const char *backup, SysHandle *target);

// Makes a copy of the file that handle reads as backup beside place (a name
// not yet taken; kExists otherwise): no wider access than the file has, on
// disk before it returns. The copy stays open for reading in *copy.
SysResult SysCopyToBackup(const SysPlace &place, SysHandle file,
                          const char *backup, SysHandle *copy);

// Removes the file name beside place; false, with the reason noted, when
// it stays.
bool SysRemove(const SysPlace &place, const char *name);

// Sets aside room for size bytes, so that writing them cannot run out of
// space; never shortens the file. kUnsupported: this file system cannot
// promise that.
SysResult SysReserve(SysHandle handle, std::uint64_t size);

SysResult SysRead(SysHandle handle, void *buffer, std::size_t size,
                  std::size_t *got);
SysResult SysReadAt(SysHandle handle, std::uint64_t offset, void *buffer,
                    std::size_t size, std::size_t *got);
SysResult SysWriteAt(SysHandle handle, std::uint64_t offset, const void *buffer,
                     std::size_t size);
SysResult SysSeek(SysHandle handle, std::uint64_t offset);
SysResult SysSetLength(SysHandle handle, std::uint64_t size);
SysResult SysSync(SysHandle handle);
SysResult SysClose(SysHandle handle); // releases the handle even on failure

// Releases place's directory handle.
void SysLeave(SysPlace *place);
