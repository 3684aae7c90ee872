// Test stand-in for the rename with POSIX semantics, which Wine refuses:
// the new file takes the name while the old one stays open, as Windows 10
// does. The old file leaves the name for a scratch one beside it, the new
// one takes the name, and the scratch name is deleted (the old file goes
// when its last handle closes). NAME.standin-asked is left beside it, for
// the test to see that the request was made. Every other request goes to
// the system.
#include <cstddef>
#include <cstring>
#include <cwchar>

#include "rename_request_windows.h"

namespace {

constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr std::size_t kPath = 32768;
alignas(FILE_RENAME_INFO) unsigned char plain[sizeof(FILE_RENAME_INFO) +
                                              kPath * sizeof(wchar_t)];
wchar_t target[kPath];
wchar_t scratch[kPath];

} // namespace

BOOL RenameRequest(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, void *info,
                   DWORD size)
{
	auto *asked = static_cast<FILE_RENAME_INFO *>(info);
	if (kind != kRenameInfoEx ||
	    (asked->Flags & FILE_RENAME_FLAG_POSIX_SEMANTICS) == 0)
		return SetFileInformationByHandle(file, kind, info, size);
	std::size_t len = asked->FileNameLength / sizeof(wchar_t);
	if (len + 16 >= kPath) {
		SetLastError(ERROR_FILENAME_EXCED_RANGE);
		return FALSE;
	}
	std::wmemcpy(target, asked->FileName, len);
	target[len] = L'\0';
	std::wmemcpy(scratch, target, len);
	std::wmemcpy(scratch + len, L".standin", 9);
	auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(plain);
	std::memset(plain, 0, offsetof(FILE_RENAME_INFO, FileName));
	rename->FileNameLength = asked->FileNameLength;
	std::wmemcpy(rename->FileName, target, len + 1);
	auto plainSize =
	        static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) +
	                           (len + 1) * sizeof(wchar_t));
	bool moved = MoveFileExW(target, scratch, 0) != FALSE;
	if (!moved && GetLastError() != ERROR_FILE_NOT_FOUND)
		return FALSE;
	if (!SetFileInformationByHandle(file, FileRenameInfo, rename,
	                                plainSize)) {
		DWORD err = GetLastError();
		if (moved)
			MoveFileExW(scratch, target, 0);
		SetLastError(err);
		return FALSE;
	}
	if (moved)
		DeleteFileW(scratch);
	std::wmemcpy(scratch + len, L".standin-asked", 15);
	HANDLE mark =
	        CreateFileW(scratch, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
	                    FILE_ATTRIBUTE_NORMAL, nullptr);
	if (mark != INVALID_HANDLE_VALUE)
		CloseHandle(mark);
	return TRUE;
}
