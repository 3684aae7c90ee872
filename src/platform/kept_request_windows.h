// The requests that tell what a file keeps beside its content (its named
// streams, its attributes), apart from the rest of the file layer so that
// the Windows test can link a stand-in for them: Wine lists no stream and
// cannot encrypt or compress a file.
#pragma once

#include <windows.h>

// One record of the file's streams (FILE_STREAM_INFORMATION); the next
// follows NextEntryOffset bytes further, none when it is 0.
struct StreamRecord {
	ULONG NextEntryOffset;
	ULONG StreamNameLength; // bytes
	LARGE_INTEGER StreamSize;
	LARGE_INTEGER StreamAllocationSize;
	WCHAR StreamName[1]; // ":NAME:$DATA", "::$DATA" for the content
};

// Fills info with the file's stream records and sets *used to their bytes
// (0: it has none, as on a volume without named streams). Returns the
// system's error: ERROR_MORE_DATA when they do not fit in size bytes.
DWORD StreamsRequest(HANDLE file, void *info, DWORD size, DWORD *used);

// The file's times and attributes.
BOOL BasicInfoRequest(HANDLE file, FILE_BASIC_INFO *info);
