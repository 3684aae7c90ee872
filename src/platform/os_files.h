// What the operating system does for the file layer (os2file.cpp): open with
// a sharing mode, read, write, flush, close, and replace a file without ever
// losing it. One implementation per system; nothing here names a system
// header, so that the file layer's own names cannot collide with it.
#pragma once

#include <cstddef>
#include <cstdint>

using OsHandle = std::intptr_t;

enum class OsError {
	kNone,
	kNotFound,
	kAccessDenied,
	kSharing, // another open of the file excludes this one
	kDiskFull,
	kTooManyFiles,
	kReadFault,
	kWriteFault,
	kOther,
};

enum class OsAccess { kRead, kWrite, kReadWrite };

// What other opens of the file are allowed while the handle is held.
enum class OsSharing { kDenyNone, kDenyWrite, kDenyRead, kDenyReadWrite };

struct OsOpenRequest {
	const char *path; // UTF-8
	OsAccess access;
	OsSharing sharing;
	bool createIfNew;
	bool failIfExists;
	bool emptyIfExists; // emptied once the sharing mode holds
};

// Opens a file. *created tells whether the open made it.
OsError OsOpen(const OsOpenRequest &request, OsHandle *handle, bool *created);

// Opens path for a write that replaces all of its content, with every other
// open denied. The content goes to *handle; OsFinishReplace puts it in
// place. `slot` (below kOsMaxReplacements) names the replacement.
constexpr int kOsMaxReplacements = 4;
OsError OsBeginReplace(int slot, const char *path, OsHandle *handle,
                       bool *created);

// Ends replacement `slot`, whose content was written through handle: with
// keep, puts it in place of the old file once it is on disk; without, or on
// any failure, drops it and leaves the old file as it was.
OsError OsFinishReplace(int slot, OsHandle handle, bool keep);

// Reads up to size bytes; *got is 0 at the end of the file.
OsError OsRead(OsHandle handle, void *buffer, std::size_t size,
               std::size_t *got);

// Writes all of buffer, or fails.
OsError OsWrite(OsHandle handle, const void *buffer, std::size_t size);

// Makes what was written durable, then closes.
OsError OsSyncAndClose(OsHandle handle);

// Closes without looking back.
void OsClose(OsHandle handle);
