// Replacing the whole content of a file without ever losing it, on any
// system: the decision and the protocol, over the steps of system_files.h.
//
// The new content is collected in memory and put in place at the end, at
// one commit point. Before it, everything that can fail: the new content is
// written, given the old file's metadata and flushed beside the file, and
// the old content gets its backup name (a second link of the file, or a
// complete copy). At it, every check again: the name still leads to the
// locked file, whose bytes are those that were read; then the new file
// takes the name in one step. After it, nothing fails in silence.
//
// A file whose other links must see the new content, whose metadata this
// process cannot give to a new file, or whose directory takes no rename is
// rewritten in place instead: a complete backup copy is on disk and room is
// reserved before its first byte changes, and a failure puts the old
// content back.
#pragma once

#include <cstddef>

#include "system_files.h"

// The most that the replacement holds; more is a write failure.
constexpr std::size_t kMaxReplacementBytes = std::size_t{64} * 1024;
// The most of a file's start that is kept as read, to compare at the
// commit: far more than a legacy file's 21 lines can take.
constexpr std::size_t kMaxSeenBytes = std::size_t{64} * 1024;

// A file as it was read: the handle it was read through, still open and
// locked, and the bytes read from its start.
struct SeenFile {
	SysHandle handle;
	SysIdentity id;
	std::size_t size; // bytes held in content
	unsigned char content[kMaxSeenBytes];
};

// Starts the replacement of the file at path, which must exist (one
// replacement at a time): locks it against everyone else and decides how
// it will be replaced. With `seen`, the file must be the one read and
// unchanged since; its handle is taken over (and closed) whatever the
// outcome.
bool BeginReplacement(const char *path, SeenFile *seen);

// Adds bytes to the new content.
bool AddToReplacement(const void *data, std::size_t size);

// With keep, puts the new content in place; without, or on any failure
// before the commit, leaves the file as it was. Either way the replacement
// ends.
bool FinishReplacement(bool keep);
