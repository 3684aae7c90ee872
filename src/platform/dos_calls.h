// The file calls of the conversion code: the only way it reaches a file.
//
// The conversion code was written against a handful of Control Program
// calls and their constants; this header gives them their meaning here.
// dos_calls.cpp, over the system's own calls, is linked into the program;
// tests link an in-memory implementation of the same calls instead. When a
// call fails, FailureReason (failure_reason.h) tells why.
#pragma once

#include <cstdint>

#include "failure_reason.h"

using APIRET = std::uint32_t;
using ULONG = std::uint32_t;
using HFILE = std::uint32_t;

// Return codes. Callers only tell NO_ERROR from the rest.
constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_FILE_NOT_FOUND = 2;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_ACCESS_DENIED = 5;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_WRITE_FAULT = 29;
constexpr APIRET ERROR_READ_FAULT = 30;
constexpr APIRET ERROR_SHARING_VIOLATION = 32;
constexpr APIRET ERROR_INVALID_PARAMETER = 87;
constexpr APIRET ERROR_OPEN_FAILED = 110;
constexpr APIRET ERROR_DISK_FULL = 112;

// Attribute of a created file.
constexpr ULONG FILE_NORMAL = 0x0000;

// Open flags: what to do when the file exists (low nibble) and when it does
// not (high nibble).
constexpr ULONG OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr ULONG OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr ULONG OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr ULONG OPEN_ACTION_CREATE_IF_NEW = 0x0010;

// Open mode: access (low bits) and what other opens are allowed meanwhile.
constexpr ULONG OPEN_ACCESS_READONLY = 0x0000;
constexpr ULONG OPEN_ACCESS_WRITEONLY = 0x0001;
constexpr ULONG OPEN_ACCESS_READWRITE = 0x0002;
constexpr ULONG OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr ULONG OPEN_SHARE_DENYWRITE = 0x0020;

// Where DosSetFilePtr counts from.
constexpr ULONG FILE_BEGIN = 0;

// Action reported by a successful open.
constexpr ULONG FILE_EXISTED = 1;
constexpr ULONG FILE_CREATED = 2;
constexpr ULONG FILE_TRUNCATED = 3;

// Opens pszFileName. On NO_ERROR *phf holds the new handle and *pulAction
// what was done. cbFile is the initial size of a created file and peaop2
// extended attributes; this layer accepts only 0 and nullptr for them.
APIRET DosOpen(const char *pszFileName, HFILE *phf, ULONG *pulAction,
               ULONG cbFile, ULONG ulAttribute, ULONG fsOpenFlags,
               ULONG fsOpenMode, void *peaop2);

// Reads up to cbRead bytes. At end of file: NO_ERROR with *pcbActual 0.
// Once a read has failed, every later one fails too.
APIRET DosRead(HFILE hf, void *pBuffer, ULONG cbRead, ULONG *pcbActual);

// Moves the position of a handle open for reading; only FILE_BEGIN.
APIRET DosSetFilePtr(HFILE hf, long ib, ULONG method, ULONG *pibActual);

// Writes cbWrite bytes; *pcbActual receives how many were taken.
APIRET DosWrite(HFILE hf, const void *pBuffer, ULONG cbWrite, ULONG *pcbActual);

// Releases the handle. For a handle open for writing, NO_ERROR means every
// byte written through it has reached the file; for one open for reading,
// that no read failed. A file read without failure stays locked until the
// same name is opened for replacing, or another file for reading: the
// replacement then finds it as it was read, or refuses.
APIRET DosClose(HFILE hf);
