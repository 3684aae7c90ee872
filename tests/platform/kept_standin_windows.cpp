// Test stand-in for the requests that tell what a file keeps, which Wine
// cannot answer: it lists no named stream, and neither encrypts nor
// compresses a file. Without the variables below, each request gets the
// system's answer.
//   HOARDIX_STANDIN_STREAMS=A,B  a file's streams are those of A and B that
//                                it has (opened as FILE:A), after its content
//   HOARDIX_STANDIN_ENCRYPTED=N  a file named N is said to be encrypted
//   HOARDIX_STANDIN_COMPRESSED=N a file named N is said to be compressed
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <winternl.h>

#include "kept_request_windows.h"

namespace {

constexpr std::size_t kPath = 32768;
wchar_t path[kPath];
wchar_t stream[kPath];
wchar_t names[kPath];

// The file's full path in `path`.
bool PathOf(HANDLE file)
{
	DWORD n = GetFinalPathNameByHandleW(
	        file, path, kPath, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
	return n > 0 && n < kPath;
}

// Whether the variable names the file.
bool Named(HANDLE file, const wchar_t *variable)
{
	wchar_t want[512];
	DWORD n = GetEnvironmentVariableW(variable, want, 512);
	if (n == 0 || n >= 512 || !PathOf(file))
		return false;
	const wchar_t *last = std::wcsrchr(path, L'\\');
	return last != nullptr && std::wcscmp(last + 1, want) == 0;
}

// Appends a record named ":name:$DATA" of `size` bytes.
bool Add(unsigned char *info, DWORD room, DWORD *used, StreamRecord **last,
         const wchar_t *name, LONGLONG size)
{
	std::size_t len = std::wcslen(name);
	DWORD need = static_cast<DWORD>(
	        (offsetof(StreamRecord, StreamName) + (len + 7) * 2 + 7) & ~7u);
	if (*used + need > room)
		return false;
	auto *r = reinterpret_cast<StreamRecord *>(info + *used);
	std::memset(r, 0, need);
	r->StreamNameLength = static_cast<ULONG>((len + 7) * 2);
	r->StreamSize.QuadPart = size;
	r->StreamName[0] = L':';
	std::wmemcpy(r->StreamName + 1, name, len);
	std::wmemcpy(r->StreamName + 1 + len, L":$DATA", 6);
	if (*last != nullptr)
		(*last)->NextEntryOffset = static_cast<ULONG>(
		        reinterpret_cast<unsigned char *>(r) -
		        reinterpret_cast<unsigned char *>(*last));
	*last = r;
	*used += need;
	return true;
}

} // namespace

DWORD StreamsRequest(HANDLE file, void *info, DWORD size, DWORD *used)
{
	*used = 0;
	DWORD n = GetEnvironmentVariableW(L"HOARDIX_STANDIN_STREAMS", names,
	                                  kPath);
	if (n == 0 || n >= kPath) {
		// As the program asks: Wine's volumes have no named streams,
		// and the stand-in runs nowhere else.
		DWORD flags = 0;
		if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr,
		                                   nullptr, &flags, nullptr, 0))
			return GetLastError();
		return (flags & FILE_NAMED_STREAMS) == 0 ? ERROR_SUCCESS
		                                         : ERROR_NOT_SUPPORTED;
	}
	if (!PathOf(file))
		return GetLastError();
	LARGE_INTEGER content{};
	if (!GetFileSizeEx(file, &content))
		return GetLastError();
	auto *out = static_cast<unsigned char *>(info);
	StreamRecord *last = nullptr;
	// The content's record, "::$DATA", comes first.
	if (!Add(out, size, used, &last, L"", content.QuadPart))
		return ERROR_MORE_DATA;
	for (wchar_t *name = names; name != nullptr;) {
		wchar_t *comma = std::wcschr(name, L',');
		if (comma != nullptr)
			*comma = L'\0';
		wchar_t *next = comma == nullptr ? nullptr : comma + 1;
		std::size_t len = std::wcslen(path);
		if (len + 1 + std::wcslen(name) >= kPath)
			return ERROR_FILENAME_EXCED_RANGE;
		std::wmemcpy(stream, path, len);
		stream[len] = L':';
		std::wcscpy(stream + len + 1, name);
		HANDLE h = CreateFileW(stream, FILE_READ_ATTRIBUTES,
		                       FILE_SHARE_READ | FILE_SHARE_WRITE |
		                               FILE_SHARE_DELETE,
		                       nullptr, OPEN_EXISTING, 0, nullptr);
		if (h == INVALID_HANDLE_VALUE) {
			name = next;
			continue;
		}
		LARGE_INTEGER bytes{};
		BOOL sized = GetFileSizeEx(h, &bytes);
		CloseHandle(h);
		if (!sized)
			return GetLastError();
		if (!Add(out, size, used, &last, name, bytes.QuadPart))
			return ERROR_MORE_DATA;
		name = next;
	}
	return ERROR_SUCCESS;
}

BOOL BasicInfoRequest(HANDLE file, FILE_BASIC_INFO *info)
{
	if (!GetFileInformationByHandleEx(file, FileBasicInfo, info,
	                                  sizeof *info))
		return FALSE;
	if (Named(file, L"HOARDIX_STANDIN_ENCRYPTED"))
		info->FileAttributes |= FILE_ATTRIBUTE_ENCRYPTED;
	if (Named(file, L"HOARDIX_STANDIN_COMPRESSED"))
		info->FileAttributes |= FILE_ATTRIBUTE_COMPRESSED;
	return TRUE;
}
