// The file layer's system calls on Windows.
//
// Sharing modes are the system's own: "deny write" lets others read only,
// "deny read-write" lets nobody else in, and a sharing violation is an open
// failure like any other.
//
// A replacement holds the target open with all sharing denied, writes a new
// file beside it, flushes that to disk and puts it in the target's place in
// one step, keeping the target's attributes and ACLs. A file with several
// links is emptied and rewritten in place instead, so that every link sees
// the new content.
#include "os_files.h"

#include <cstddef>
#include <windows.h>

#include <bcrypt.h> // needs windows.h first

namespace {

// The longest path the wide calls take.
constexpr std::size_t kWidePath = 32768;
constexpr int kTempAttempts = 16;

struct Replacement {
	wchar_t target[kWidePath];
	wchar_t temp[kWidePath]; // the new content; empty when in place
	HANDLE held;             // the target, no sharing; invalid if missing
};

Replacement replacements[kOsMaxReplacements];

OsError ErrorFrom(DWORD err, OsError fallback)
{
	switch (err) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_NAME:
		return OsError::kNotFound;
	case ERROR_ACCESS_DENIED:
	case ERROR_WRITE_PROTECT:
		return OsError::kAccessDenied;
	case ERROR_SHARING_VIOLATION:
	case ERROR_LOCK_VIOLATION:
		return OsError::kSharing;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return OsError::kDiskFull;
	case ERROR_TOO_MANY_OPEN_FILES:
		return OsError::kTooManyFiles;
	default:
		return fallback;
	}
}

HANDLE ToHandle(OsHandle h)
{
	return reinterpret_cast<HANDLE>(h);
}

OsHandle FromHandle(HANDLE h)
{
	return reinterpret_cast<OsHandle>(h);
}

bool ToWide(const char *utf8, wchar_t *out, std::size_t room)
{
	return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out,
	                           static_cast<int>(room)) > 0;
}

DWORD ShareOf(OsSharing sharing)
{
	switch (sharing) {
	case OsSharing::kDenyWrite:
		return FILE_SHARE_READ;
	case OsSharing::kDenyRead:
		return FILE_SHARE_WRITE;
	case OsSharing::kDenyReadWrite:
		return 0;
	case OsSharing::kDenyNone:
		break;
	}
	return FILE_SHARE_READ | FILE_SHARE_WRITE;
}

DWORD DispositionOf(const OsOpenRequest &r)
{
	if (r.createIfNew && r.failIfExists)
		return CREATE_NEW;
	if (r.createIfNew)
		return r.emptyIfExists ? CREATE_ALWAYS : OPEN_ALWAYS;
	return r.emptyIfExists ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

// Writes into r->temp a fresh, unpredictable name beside the target, named
// after it so that one left behind by a killed run is easy to recognise.
bool MakeTempName(Replacement *r)
{
	static const wchar_t kSuffix[] = L".HOARDIX_UPD-";
	static const wchar_t kHex[] = L"0123456789abcdef";
	unsigned char random[8];
	if (BCryptGenRandom(nullptr, random, sizeof random,
	                    BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
		return false;
	std::size_t len = lstrlenW(r->target);
	std::size_t need = len + (sizeof kSuffix / sizeof kSuffix[0]) +
	                   2 * sizeof random + 4;
	if (need >= kWidePath)
		return false;
	wchar_t *p = r->temp;
	for (std::size_t i = 0; i < len; i++)
		*p++ = r->target[i];
	for (const wchar_t *s = kSuffix; *s != L'\0'; s++)
		*p++ = *s;
	for (unsigned char b : random) {
		*p++ = kHex[b >> 4];
		*p++ = kHex[b & 0x0F];
	}
	for (const wchar_t *s = L".tmp"; *s != L'\0'; s++)
		*p++ = *s;
	*p = L'\0';
	return true;
}

HANDLE CreateTemp(Replacement *r)
{
	for (int attempt = 0; attempt < kTempAttempts; attempt++) {
		if (!MakeTempName(r)) {
			SetLastError(ERROR_FILENAME_EXCED_RANGE);
			return INVALID_HANDLE_VALUE;
		}
		HANDLE h =
		        CreateFileW(r->temp, GENERIC_WRITE, 0, nullptr,
		                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
		if (h != INVALID_HANDLE_VALUE ||
		    GetLastError() != ERROR_FILE_EXISTS)
			return h;
	}
	return INVALID_HANDLE_VALUE;
}

// Whether a failure to create a file tells that the folder takes no new
// names, rather than that the system ran short of something: only then may
// the file be rewritten in place, which a shortage would destroy.
bool FolderRefusesNewFiles(DWORD err)
{
	return err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT ||
	       err == ERROR_PATH_NOT_FOUND || err == ERROR_FILENAME_EXCED_RANGE;
}

void CloseHeld(Replacement *r)
{
	if (r->held != INVALID_HANDLE_VALUE)
		CloseHandle(r->held);
	r->held = INVALID_HANDLE_VALUE;
}

// Flushes the new file and puts it in the target's place.
DWORD PutInPlace(Replacement *r, HANDLE h)
{
	bool existed = r->held != INVALID_HANDLE_VALUE;
	DWORD err = ERROR_SUCCESS;
	if (!FlushFileBuffers(h))
		err = GetLastError();
	if (!CloseHandle(h) && err == ERROR_SUCCESS)
		err = GetLastError();
	// The target must be let go for the system to replace it. Anyone
	// who slips in now makes the replacement fail, never the file.
	CloseHeld(r);
	if (err != ERROR_SUCCESS)
		return err;
	BOOL moved = existed ? ReplaceFileW(r->target, r->temp, nullptr,
	                                    REPLACEFILE_IGNORE_MERGE_ERRORS,
	                                    nullptr, nullptr)
	                     : MoveFileExW(r->temp, r->target,
	                                   MOVEFILE_REPLACE_EXISTING |
	                                           MOVEFILE_WRITE_THROUGH);
	return moved ? ERROR_SUCCESS : GetLastError();
}

} // namespace

OsError OsOpen(const OsOpenRequest &request, OsHandle *handle, bool *created)
{
	static wchar_t path[kWidePath];
	if (!ToWide(request.path, path, kWidePath))
		return OsError::kNotFound;
	DWORD access = request.access == OsAccess::kRead ? GENERIC_READ
	               : request.access == OsAccess::kWrite
	                       ? GENERIC_WRITE
	                       : GENERIC_READ | GENERIC_WRITE;
	DWORD disposition = DispositionOf(request);
	HANDLE h = CreateFileW(path, access, ShareOf(request.sharing), nullptr,
	                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return ErrorFrom(GetLastError(), OsError::kOther);
	*created =
	        disposition == CREATE_NEW ||
	        ((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) &&
	         GetLastError() != ERROR_ALREADY_EXISTS);
	*handle = FromHandle(h);
	return OsError::kNone;
}

OsError OsBeginReplace(int slot, const char *path, OsHandle *handle,
                       bool *created)
{
	static wchar_t given[kWidePath];
	Replacement *r = &replacements[slot];
	r->temp[0] = L'\0';
	// Full paths: the replacement must not depend on how the name was
	// given, and some implementations of ReplaceFileW need them.
	DWORD len = 0;
	if (ToWide(path, given, kWidePath))
		len = GetFullPathNameW(given, kWidePath, r->target, nullptr);
	if (len == 0 || len >= kWidePath)
		return OsError::kNotFound;

	// Opening the target itself checks that it may be written, so a
	// read-only file is refused as it would be without the replacement,
	// and keeps everyone else out until the new file stands in its place.
	r->held = CreateFileW(r->target, GENERIC_WRITE, 0, nullptr,
	                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (r->held == INVALID_HANDLE_VALUE &&
	    GetLastError() != ERROR_FILE_NOT_FOUND)
		return ErrorFrom(GetLastError(), OsError::kOther);
	*created = r->held == INVALID_HANDLE_VALUE;

	BY_HANDLE_FILE_INFORMATION info;
	bool inPlace = r->held != INVALID_HANDLE_VALUE &&
	               GetFileInformationByHandle(r->held, &info) &&
	               info.nNumberOfLinks > 1;
	HANDLE h = inPlace ? INVALID_HANDLE_VALUE : CreateTemp(r);
	if (h != INVALID_HANDLE_VALUE) {
		*handle = FromHandle(h);
		return OsError::kNone;
	}
	DWORD err = GetLastError();
	r->temp[0] = L'\0';
	if (!inPlace && !FolderRefusesNewFiles(err)) {
		CloseHeld(r);
		return ErrorFrom(err, OsError::kOther);
	}
	if (r->held == INVALID_HANDLE_VALUE) {
		OsOpenRequest create = {path,
		                        OsAccess::kWrite,
		                        OsSharing::kDenyReadWrite,
		                        true,
		                        false,
		                        true};
		return OsOpen(create, handle, created);
	}
	if (!SetEndOfFile(r->held)) {
		err = GetLastError();
		CloseHeld(r);
		return ErrorFrom(err, OsError::kOther);
	}
	*handle = FromHandle(r->held); // in place: the handle is the target
	r->held = INVALID_HANDLE_VALUE;
	return OsError::kNone;
}

OsError OsFinishReplace(int slot, OsHandle handle, bool keep)
{
	Replacement *r = &replacements[slot];
	HANDLE h = ToHandle(handle);
	if (r->temp[0] == L'\0') {
		// Rewritten in place: only flushing is left.
		if (keep)
			return OsSyncAndClose(handle);
		CloseHandle(h);
		return OsError::kWriteFault;
	}
	if (!keep) {
		CloseHandle(h);
		CloseHeld(r);
		DeleteFileW(r->temp);
		return OsError::kWriteFault;
	}
	DWORD err = PutInPlace(r, h);
	if (err == ERROR_SUCCESS)
		return OsError::kNone;
	DeleteFileW(r->temp);
	return ErrorFrom(err, OsError::kWriteFault);
}

OsError OsRead(OsHandle handle, void *buffer, std::size_t size,
               std::size_t *got)
{
	DWORD n = 0;
	if (!ReadFile(ToHandle(handle), buffer, static_cast<DWORD>(size), &n,
	              nullptr))
		return ErrorFrom(GetLastError(), OsError::kReadFault);
	*got = n;
	return OsError::kNone;
}

OsError OsWrite(OsHandle handle, const void *buffer, std::size_t size)
{
	const auto *p = static_cast<const unsigned char *>(buffer);
	while (size > 0) {
		DWORD n = 0;
		if (!WriteFile(ToHandle(handle), p, static_cast<DWORD>(size),
		               &n, nullptr))
			return ErrorFrom(GetLastError(), OsError::kWriteFault);
		if (n == 0)
			return OsError::kWriteFault;
		p += n;
		size -= n;
	}
	return OsError::kNone;
}

OsError OsSyncAndClose(OsHandle handle)
{
	HANDLE h = ToHandle(handle);
	OsError err = OsError::kNone;
	if (!FlushFileBuffers(h))
		err = ErrorFrom(GetLastError(), OsError::kWriteFault);
	if (!CloseHandle(h) && err == OsError::kNone)
		err = ErrorFrom(GetLastError(), OsError::kWriteFault);
	return err;
}

void OsClose(OsHandle handle)
{
	CloseHandle(ToHandle(handle));
}
