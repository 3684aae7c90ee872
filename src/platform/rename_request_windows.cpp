/*
 * Hands the request to Windows unchanged; after FALSE, GetLastError holds the reason.
 */
#include "rename_request_windows.h"

BOOL RenameRequest(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void *info,
                   DWORD size)
{
	return SetFileInformationByHandle(file, kind, info, size);
}
