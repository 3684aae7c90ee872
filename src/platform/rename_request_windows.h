// The one request that renames a file through its handle, apart from the
// rest of the file layer so that the Windows test can link a stand-in for
// it: Wine refuses the rename with POSIX semantics, the usual way of the
// commit on Windows.
#pragma once

#include <windows.h>

BOOL RenameRequest(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void *info,
                   DWORD size);
