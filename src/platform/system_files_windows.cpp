// The steps of the file layer on Windows.
//
// Sharing modes are the system's own, and a conflicting open fails like any
// other. A reader lets others read, not write. A replacement holds the file
// for reading and writing and lets others read it or rename it, never write
// it: ReplaceFileW opens and renames the file while it is held, so writers
// stay out until the new file stands in its place.
//
// Windows has no openat: a place's directory is its full path, kept in a
// table in the \\?\ form that takes paths of any length. Handles given out
// are indexes into a table too, so that the swap can close the new file
// (ReplaceFileW opens it with no sharing) while its caller still holds it.
#include "system_files.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <windows.h>

#include <aclapi.h> // needs windows.h first
#include <bcrypt.h>

namespace {

// The longest path the wide calls take, terminator included.
constexpr std::size_t kWidePath = 32768;
constexpr std::size_t kMaxPlaces = 8;
constexpr std::size_t kMaxHandles = 16;
// A file held for a moment by an indexer or a virus scanner is waited for,
// about a second in all.
constexpr int kBusyRounds = 10;
constexpr DWORD kBusyPause = 100; // milliseconds
constexpr std::size_t kCopyChunk = std::size_t{64} * 1024;
constexpr DWORD kMaxTransfer = 1u << 30;

struct Slot {
	bool inUse;
	HANDLE os;     // INVALID_HANDLE_VALUE once the swap has closed it
	SysHandle dir; // created beside this place, or kNoHandle
	char name[kSysNameRoom];
};

// Which file a name or a handle stands for.
struct FileId {
	DWORD volume;
	DWORD high;
	DWORD low;
};

wchar_t places[kMaxPlaces][kWidePath];
bool placeInUse[kMaxPlaces];
Slot slots[kMaxHandles];

// Paths of one step; the names say which file each holds.
wchar_t given[kWidePath];
wchar_t fullPath[kWidePath];
wchar_t finalPath[kWidePath];
wchar_t targetPath[kWidePath];
wchar_t temporaryPath[kWidePath];
wchar_t backupPath[kWidePath];
wchar_t wideName[kWidePath];
unsigned char copyChunk[kCopyChunk];

const char kDirectory[] = "is a directory, not a regular file";

HANDLE OsOf(SysHandle h)
{
	if (h < 0 || static_cast<std::size_t>(h) >= kMaxHandles ||
	    !slots[h].inUse)
		return INVALID_HANDLE_VALUE;
	return slots[h].os;
}

// Takes os into the table; closes it when the table is full.
SysResult Keep(HANDLE os, SysHandle dir, const char *name, SysHandle *out)
{
	for (std::size_t i = 0; i < kMaxHandles; i++) {
		if (slots[i].inUse)
			continue;
		Slot *s = &slots[i];
		s->inUse = true;
		s->os = os;
		s->dir = dir;
		(void)std::snprintf(s->name, sizeof s->name, "%s",
		                    name == nullptr ? "" : name);
		*out = static_cast<SysHandle>(i);
		return SysResult::kOk;
	}
	CloseHandle(os);
	NoteFailure("too many files open");
	return SysResult::kFailed;
}

bool Busy(DWORD err)
{
	return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

// Notes the system's words for err: one line, without its final period.
SysResult Failed(DWORD err)
{
	if (Busy(err)) {
		NoteFailure("locked by another process");
		return SysResult::kFailed;
	}
	if (err == ERROR_SUCCESS) {
		NoteFailure("failed without a reason from the system");
		return SysResult::kFailed;
	}
	static wchar_t wide[512];
	static char text[1024];
	DWORD n = FormatMessageW(
	        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
	        nullptr, err, 0, wide, sizeof wide / sizeof wide[0], nullptr);
	int len = n == 0 ? 0
	                 : WideCharToMultiByte(
	                           CP_UTF8, 0, wide, static_cast<int>(n), text,
	                           sizeof text - 1, nullptr, nullptr);
	if (len <= 0) {
		(void)std::snprintf(text, sizeof text, "system error %lu", err);
		NoteFailure(text);
		return SysResult::kFailed;
	}
	auto end = static_cast<std::size_t>(len);
	while (end > 0 && std::strchr("\r\n .", text[end - 1]) != nullptr)
		end--;
	text[end] = '\0';
	for (char *p = text; *p != '\0'; p++)
		if (*p == '\r' || *p == '\n')
			*p = ' ';
	NoteFailure(text);
	return SysResult::kFailed;
}

SysResult FailedNow()
{
	return Failed(GetLastError());
}

bool ToWide(const char *utf8, wchar_t (&out)[kWidePath])
{
	if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out,
	                        static_cast<int>(kWidePath)) > 0)
		return true;
	NoteFailure(GetLastError() == ERROR_INSUFFICIENT_BUFFER
	                    ? "the name is too long"
	                    : "the name is not valid UTF-8");
	return false;
}

// out = a + b + c, when it fits.
bool Join(wchar_t (&out)[kWidePath], const wchar_t *a, const wchar_t *b,
          const wchar_t *c)
{
	std::size_t la = std::wcslen(a);
	std::size_t lb = std::wcslen(b);
	std::size_t lc = std::wcslen(c);
	if (la + lb + lc >= kWidePath) {
		NoteFailure("the path is too long");
		return false;
	}
	std::wmemmove(out, a, la);
	std::wmemcpy(out + la, b, lb);
	std::wmemcpy(out + la + lb, c, lc);
	out[la + lb + lc] = L'\0';
	return true;
}

// The full path of a UTF-8 name, in the \\?\ form that lifts the limit of
// 260 characters; device paths (\\.\) stay as they are.
bool LongPath(const char *path, wchar_t (&out)[kWidePath])
{
	if (*path == '\0') {
		NoteFailure("the name is empty");
		return false;
	}
	if (!ToWide(path, given))
		return false;
	DWORD n = GetFullPathNameW(given, kWidePath, fullPath, nullptr);
	if (n == 0 || n >= kWidePath) {
		if (n == 0)
			FailedNow();
		else
			NoteFailure("the path is too long");
		return false;
	}
	if (std::wcsncmp(fullPath, L"\\\\?\\", 4) == 0 ||
	    std::wcsncmp(fullPath, L"\\\\.\\", 4) == 0)
		return Join(out, fullPath, L"", L"");
	if (std::wcsncmp(fullPath, L"\\\\", 2) == 0)
		return Join(out, L"\\\\?\\UNC\\", fullPath + 2, L"");
	return Join(out, L"\\\\?\\", fullPath, L"");
}

// The path of name beside place.
bool PathIn(const SysPlace &place, const char *name, wchar_t (&out)[kWidePath])
{
	if (place.dir < 0 ||
	    static_cast<std::size_t>(place.dir) >= kMaxPlaces ||
	    !placeInUse[place.dir]) {
		NoteFailure("no such directory handle");
		return false;
	}
	return ToWide(name, wideName) &&
	       Join(out, places[place.dir], L"\\", wideName);
}

// Splits a full path at its last backslash into a place.
bool SetUpPlace(const wchar_t *path, SysPlace *place)
{
	const wchar_t *slash = std::wcsrchr(path, L'\\');
	if (slash == nullptr || slash[1] == L'\0') {
		NoteFailure(kDirectory);
		return false;
	}
	if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, slash + 1, -1,
	                        place->name, sizeof place->name, nullptr,
	                        nullptr) <= 0) {
		NoteFailure("the name cannot be written in UTF-8, or is too "
		            "long");
		return false;
	}
	for (std::size_t i = 0; i < kMaxPlaces; i++) {
		if (placeInUse[i])
			continue;
		auto len = static_cast<std::size_t>(slash - path);
		std::wmemcpy(places[i], path, len);
		places[i][len] = L'\0';
		placeInUse[i] = true;
		place->dir = static_cast<SysHandle>(i);
		return true;
	}
	NoteFailure("too many directories open");
	return false;
}

bool IdOf(HANDLE h, FileId *id)
{
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandle(h, &info))
		return false;
	*id = {info.dwVolumeSerialNumber, info.nFileIndexHigh,
	       info.nFileIndexLow};
	return true;
}

// Whether path names the file id. Asking for its attributes alone passes
// every sharing mode.
bool NameHolds(const wchar_t *path, const FileId &id)
{
	HANDLE h = CreateFileW(
	        path, FILE_READ_ATTRIBUTES,
	        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
	        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	FileId found{};
	bool same = IdOf(h, &found) && found.volume == id.volume &&
	            found.high == id.high && found.low == id.low;
	CloseHandle(h);
	return same;
}

std::uint64_t Wide64(DWORD high, DWORD low)
{
	return (static_cast<std::uint64_t>(high) << 32) | low;
}

bool Describe(HANDLE h, SysFacts *facts)
{
	BY_HANDLE_FILE_INFORMATION info;
	FILE_BASIC_INFO basic;
	if (!GetFileInformationByHandle(h, &info) ||
	    !GetFileInformationByHandleEx(h, FileBasicInfo, &basic,
	                                  sizeof basic))
		return false;
	facts->id.volume = info.dwVolumeSerialNumber;
	facts->id.file = Wide64(info.nFileIndexHigh, info.nFileIndexLow);
	facts->id.size = Wide64(info.nFileSizeHigh, info.nFileSizeLow);
	facts->id.changed[0] = basic.LastWriteTime.QuadPart;
	facts->id.changed[1] = basic.ChangeTime.QuadPart;
	facts->links = info.nNumberOfLinks;
	facts->mountedOn = false; // ReplaceFileW swaps what it can
	return true;
}

// Why an open handle is not a regular disk file, or nullptr.
const char *NotRegular(HANDLE h)
{
	switch (GetFileType(h)) {
	case FILE_TYPE_DISK:
		break;
	case FILE_TYPE_CHAR:
		return "is a character device, not a regular file";
	case FILE_TYPE_PIPE:
		return "is a pipe, not a regular file";
	default:
		return "is not a regular file";
	}
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandle(h, &info))
		return nullptr; // describing it tells why
	if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return kDirectory;
	if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
		return "is a device, not a regular file";
	return nullptr;
}

// Opens an existing regular file and describes it. A directory is refused
// before the open, a device or a pipe right after it, before any read.
SysResult OpenRegular(const wchar_t *path, DWORD access, DWORD share,
                      HANDLE *out, SysFacts *facts)
{
	DWORD attributes = GetFileAttributesW(path);
	if (attributes != INVALID_FILE_ATTRIBUTES &&
	    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
		NoteFailure(kDirectory);
		return SysResult::kFailed;
	}
	HANDLE h = INVALID_HANDLE_VALUE;
	for (int round = 0; h == INVALID_HANDLE_VALUE; round++) {
		h = CreateFileW(path, access, share, nullptr, OPEN_EXISTING,
		                FILE_ATTRIBUTE_NORMAL, nullptr);
		DWORD err = GetLastError();
		if (h != INVALID_HANDLE_VALUE)
			break;
		if (err == ERROR_FILE_NOT_FOUND ||
		    err == ERROR_PATH_NOT_FOUND) {
			Failed(err);
			return SysResult::kNotFound;
		}
		if (!Busy(err) || round + 1 == kBusyRounds)
			return Failed(err);
		Sleep(kBusyPause);
	}
	if (const char *why = NotRegular(h)) {
		CloseHandle(h);
		NoteFailure(why);
		return SysResult::kFailed;
	}
	if (!Describe(h, facts)) {
		SysResult res = FailedNow();
		CloseHandle(h);
		return res;
	}
	*out = h;
	return SysResult::kOk;
}

// Where the open file really is, through symbolic links, so that a link
// stays a link; the full path it was opened by when the system cannot say.
const wchar_t *WhereOpen(HANDLE h, const wchar_t *opened)
{
	DWORD n = GetFinalPathNameByHandleW(h, finalPath, kWidePath,
	                                    FILE_NAME_NORMALIZED |
	                                            VOLUME_NAME_DOS);
	return n == 0 || n >= kWidePath ? opened : finalPath;
}

// Gives `to` the owner and the DACL of `from`; a DACL that inherits from
// the directory keeps doing so. Returns the system's error.
DWORD CopySecurity(HANDLE from, HANDLE to, SECURITY_INFORMATION what)
{
	PSID owner = nullptr;
	PACL dacl = nullptr;
	PSECURITY_DESCRIPTOR sd = nullptr;
	DWORD err = GetSecurityInfo(from, SE_FILE_OBJECT, what, &owner, nullptr,
	                            &dacl, nullptr, &sd);
	if (err != ERROR_SUCCESS)
		return err;
	SECURITY_DESCRIPTOR_CONTROL control = 0;
	DWORD revision = 0;
	if (!GetSecurityDescriptorControl(sd, &control, &revision)) {
		err = GetLastError();
		LocalFree(sd);
		return err;
	}
	// What the file does not have is not given: a file system without
	// security describes none.
	if (owner == nullptr)
		what &= ~static_cast<SECURITY_INFORMATION>(
		        OWNER_SECURITY_INFORMATION);
	if ((control & SE_DACL_PRESENT) == 0)
		what &= ~static_cast<SECURITY_INFORMATION>(
		        DACL_SECURITY_INFORMATION);
	else
		what |= (control & SE_DACL_PROTECTED) != 0
		                ? PROTECTED_DACL_SECURITY_INFORMATION
		                : UNPROTECTED_DACL_SECURITY_INFORMATION;
	if (what != 0)
		err = SetSecurityInfo(to, SE_FILE_OBJECT, what, owner, nullptr,
		                      dacl, nullptr);
	LocalFree(sd);
	return err;
}

// A file system without security has nothing to carry.
bool NoSecurity(DWORD err)
{
	return err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION;
}

bool NotAllowed(DWORD err)
{
	return err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_OWNER ||
	       err == ERROR_PRIVILEGE_NOT_HELD;
}

SysResult CopyBytes(SysHandle from, SysHandle to)
{
	for (std::uint64_t at = 0;;) {
		std::size_t got = 0;
		SysResult res =
		        SysReadAt(from, at, copyChunk, sizeof copyChunk, &got);
		if (res != SysResult::kOk || got == 0)
			return res;
		res = SysWriteAt(to, at, copyChunk, got);
		if (res != SysResult::kOk)
			return res;
		at += got;
	}
}

// The slot of the file this process created as name beside place.
Slot *CreatedAs(const SysPlace &place, const char *name)
{
	for (Slot &s : slots)
		if (s.inUse && s.dir == place.dir &&
		    std::strcmp(s.name, name) == 0)
			return &s;
	return nullptr;
}

// Renames from to the free name to, waiting out a brief hold.
bool MoveTo(const wchar_t *from, const wchar_t *to, DWORD *err)
{
	for (int round = 0;; round++) {
		if (MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH))
			return true;
		*err = GetLastError();
		if ((!Busy(*err) && *err != ERROR_ACCESS_DENIED) ||
		    round + 1 == kBusyRounds)
			return false;
		Sleep(kBusyPause);
	}
}

// The new file takes a name that was free: one that appeared meanwhile is
// someone else's, and is not overwritten.
SysResult PutInPlaceOfMissing()
{
	DWORD err = ERROR_SUCCESS;
	if (MoveTo(temporaryPath, targetPath, &err))
		return SysResult::kOk;
	if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
		NoteFailure("created by another program while it was "
		            "converted");
		return SysResult::kFailed;
	}
	return Failed(err);
}

// ReplaceFileW failed and the file's name holds neither file: the old one
// went to the backup name (ERROR_UNABLE_TO_MOVE_REPLACEMENT_2). Before
// anything is reported one of them takes the name again, the new one
// first; the temporary name never holds the old content.
SysResult Recover(DWORD err, const FileId &old, const FileId &fresh,
                  const char *backup)
{
	DWORD moveErr = ERROR_SUCCESS;
	if (NameHolds(temporaryPath, fresh) &&
	    MoveTo(temporaryPath, targetPath, &moveErr))
		return SysResult::kOk;
	Failed(err);
	if (NameHolds(backupPath, old)) {
		if (MoveTo(backupPath, targetPath, &moveErr))
			return SysResult::kFailed;
		NoteKeptIn(backup);
		return SysResult::kFailed;
	}
	NoteAfterFailure("the old file could not be found again");
	return SysResult::kFailed;
}

// ReplaceFileW, retried while another process holds one of the files for
// a moment; what each failure left is read from the names, not assumed.
SysResult Replace(const FileId &old, const FileId &fresh, const char *backup)
{
	for (int round = 0;; round++) {
		if (ReplaceFileW(targetPath, temporaryPath, backupPath,
		                 REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
		                 nullptr))
			return SysResult::kOk;
		DWORD err = GetLastError();
		if (NameHolds(targetPath, fresh))
			return SysResult::kOk;
		if (!NameHolds(targetPath, old))
			return Recover(err, old, fresh, backup);
		// As it was; ReplaceFileW made no backup.
		bool busy = Busy(err) || err == ERROR_ACCESS_DENIED ||
		            err == ERROR_UNABLE_TO_REMOVE_REPLACED;
		if (!busy || round + 1 == kBusyRounds ||
		    !NameHolds(temporaryPath, fresh))
			return Failed(err);
		Sleep(kBusyPause);
	}
}

} // namespace

SysResult SysOpenForReading(const char *path, SysHandle *handle,
                            SysFacts *facts)
{
	if (!LongPath(path, targetPath))
		return SysResult::kFailed;
	HANDLE h = INVALID_HANDLE_VALUE;
	SysResult res = OpenRegular(targetPath, GENERIC_READ, FILE_SHARE_READ,
	                            &h, facts);
	if (res != SysResult::kOk)
		return res;
	return Keep(h, kNoHandle, nullptr, handle);
}

SysResult SysOpenTarget(const char *path, SysPlace *place, SysHandle *handle,
                        SysFacts *facts)
{
	*handle = kNoHandle;
	place->dir = kNoHandle;
	if (!LongPath(path, targetPath))
		return SysResult::kFailed;
	HANDLE h = INVALID_HANDLE_VALUE;
	SysResult res =
	        OpenRegular(targetPath, GENERIC_READ | GENERIC_WRITE,
	                    FILE_SHARE_READ | FILE_SHARE_DELETE, &h, facts);
	if (res == SysResult::kFailed)
		return res;
	const wchar_t *where =
	        res == SysResult::kOk ? WhereOpen(h, targetPath) : targetPath;
	if (!SetUpPlace(where, place)) {
		if (h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
		return SysResult::kFailed;
	}
	if (res == SysResult::kNotFound)
		return res; // the place stays, to create the file
	res = Keep(h, kNoHandle, nullptr, handle);
	if (res != SysResult::kOk)
		SysLeave(place);
	return res;
}

SysResult SysDirectoryTakesNewFiles(const SysPlace &)
{
	// Nothing short of creating a file tells it reliably on Windows; a
	// directory that refuses one fails the run, and the file stays.
	return SysResult::kOk;
}

SysResult SysRandom(unsigned char *buffer, std::size_t size)
{
	if (size > kMaxTransfer ||
	    BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(size),
	                    BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
		NoteFailure("the system's random source failed");
		return SysResult::kFailed;
	}
	return SysResult::kOk;
}

SysResult SysCreateBeside(const SysPlace &place, const char *name,
                          SysHandle *handle)
{
	if (!PathIn(place, name, temporaryPath))
		return SysResult::kFailed;
	// The creator gets every access it asks for on a new file: WRITE_DAC
	// and WRITE_OWNER give it the old file's owner and access control list.
	HANDLE h = CreateFileW(
	        temporaryPath,
	        GENERIC_READ | GENERIC_WRITE | WRITE_DAC | WRITE_OWNER, 0,
	        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		DWORD err = GetLastError();
		if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
			return SysResult::kExists;
		return Failed(err);
	}
	SysResult res = Keep(h, place.dir, name, handle);
	if (res != SysResult::kOk)
		DeleteFileW(temporaryPath);
	return res;
}

SysResult SysCarryMetadata(SysHandle from, SysHandle to)
{
	if (from == kNoHandle)
		return SysResult::kOk;
	// ReplaceFileW merges attributes and the DACL at the swap, but not the
	// owner, and ignores what it cannot merge: both are given here, where
	// a refusal can still choose the way.
	DWORD err = CopySecurity(OsOf(from), OsOf(to),
	                         OWNER_SECURITY_INFORMATION |
	                                 DACL_SECURITY_INFORMATION);
	if (err == ERROR_SUCCESS || NoSecurity(err))
		return SysResult::kOk;
	if (NotAllowed(err))
		return SysResult::kCannot;
	return Failed(err);
}

SysResult SysExchange(const SysPlace &, const char *)
{
	// ReplaceFileW, in SysSwapIn, swaps with a backup in one call.
	return SysResult::kUnsupported;
}

SysResult SysRenameBeside(const SysPlace &place, const char *from,
                          const char *to)
{
	if (!PathIn(place, from, temporaryPath) ||
	    !PathIn(place, to, backupPath))
		return SysResult::kFailed;
	DWORD err = ERROR_SUCCESS;
	if (MoveTo(temporaryPath, backupPath, &err))
		return SysResult::kOk;
	if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)
		return SysResult::kExists;
	return Failed(err);
}

SysResult SysSwapIn(const SysPlace &place, const char *temporary,
                    const char *backup, SysHandle *target)
{
	if (!PathIn(place, place.name, targetPath) ||
	    !PathIn(place, temporary, temporaryPath) ||
	    (backup != nullptr && !PathIn(place, backup, backupPath)))
		return SysResult::kFailed;
	if (backup != nullptr) {
		// ReplaceFileW would overwrite it.
		if (GetFileAttributesW(backupPath) != INVALID_FILE_ATTRIBUTES)
			return SysResult::kExists;
		DWORD err = GetLastError();
		if (err != ERROR_FILE_NOT_FOUND)
			return Failed(err);
	}
	Slot *made = CreatedAs(place, temporary);
	FileId fresh{};
	if (made == nullptr || !IdOf(made->os, &fresh)) {
		NoteFailure("the new file is not open");
		return SysResult::kFailed;
	}
	// ReplaceFileW and MoveFileExW open the new file with no sharing.
	CloseHandle(made->os);
	made->os = INVALID_HANDLE_VALUE;
	if (backup == nullptr)
		return PutInPlaceOfMissing();
	// The file is held, but others may rename it: the name must still be
	// the file that was read and locked.
	FileId old{};
	if (!IdOf(OsOf(*target), &old))
		return FailedNow();
	if (!NameHolds(targetPath, old)) {
		NoteFailure("changed by another program while it was "
		            "converted");
		return SysResult::kFailed;
	}
	SysResult res = Replace(old, fresh, backup);
	if (res == SysResult::kOk) {
		// The handle now holds the backup.
		SysClose(*target);
		*target = kNoHandle;
	}
	return res;
}

SysResult SysCopyToBackup(const SysPlace &place, SysHandle file,
                          const char *backup, SysHandle *copy)
{
	SysHandle made = kNoHandle;
	SysResult res = SysCreateBeside(place, backup, &made);
	if (res != SysResult::kOk)
		return res;
	// No wider than the file before it holds a byte: its owner and DACL,
	// or its DACL alone where the owner cannot be given away. A copy that
	// would keep the directory's inherited ACL could let in whom the file
	// keeps out: it is not made.
	DWORD err = CopySecurity(OsOf(file), OsOf(made),
	                         OWNER_SECURITY_INFORMATION |
	                                 DACL_SECURITY_INFORMATION);
	if (err != ERROR_SUCCESS && !NoSecurity(err))
		err = CopySecurity(OsOf(file), OsOf(made),
		                   DACL_SECURITY_INFORMATION);
	res = err == ERROR_SUCCESS || NoSecurity(err) ? CopyBytes(file, made)
	                                              : Failed(err);
	if (res == SysResult::kOk)
		res = SysSync(made);
	if (res != SysResult::kOk) {
		SysClose(made);
		SysRemove(place, backup);
		return res;
	}
	*copy = made;
	return SysResult::kOk;
}

bool SysRemove(const SysPlace &place, const char *name)
{
	if (!PathIn(place, name, temporaryPath))
		return false;
	if (DeleteFileW(temporaryPath))
		return true;
	NoteLeftBehind(name, "the system would not remove it");
	return false;
}

SysResult SysReserve(SysHandle handle, std::uint64_t size)
{
	HANDLE h = OsOf(handle);
	LARGE_INTEGER now;
	if (!GetFileSizeEx(h, &now))
		return FailedNow();
	// An allocation below the end of the file would cut it.
	if (size <= static_cast<std::uint64_t>(now.QuadPart))
		return SysResult::kOk;
	FILE_ALLOCATION_INFO info;
	info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
	if (SetFileInformationByHandle(h, FileAllocationInfo, &info,
	                               sizeof info))
		return SysResult::kOk;
	DWORD err = GetLastError();
	if (err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED ||
	    err == ERROR_CALL_NOT_IMPLEMENTED || err == ERROR_INVALID_PARAMETER)
		return SysResult::kUnsupported;
	return Failed(err);
}

SysResult SysRead(SysHandle handle, void *buffer, std::size_t size,
                  std::size_t *got)
{
	DWORD n = 0;
	DWORD want =
	        size < kMaxTransfer ? static_cast<DWORD>(size) : kMaxTransfer;
	if (!ReadFile(OsOf(handle), buffer, want, &n, nullptr))
		return FailedNow();
	*got = n;
	return SysResult::kOk;
}

SysResult SysReadAt(SysHandle handle, std::uint64_t offset, void *buffer,
                    std::size_t size, std::size_t *got)
{
	auto *p = static_cast<unsigned char *>(buffer);
	*got = 0;
	while (*got < size) {
		std::size_t left = size - *got;
		DWORD want = left < kMaxTransfer ? static_cast<DWORD>(left)
		                                 : kMaxTransfer;
		std::uint64_t at = offset + *got;
		OVERLAPPED where{};
		where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
		where.OffsetHigh = static_cast<DWORD>(at >> 32);
		DWORD n = 0;
		if (!ReadFile(OsOf(handle), p + *got, want, &n, &where)) {
			DWORD err = GetLastError();
			if (err == ERROR_HANDLE_EOF)
				break;
			return Failed(err);
		}
		if (n == 0)
			break;
		*got += n;
	}
	return SysResult::kOk;
}

SysResult SysWriteAt(SysHandle handle, std::uint64_t offset, const void *buffer,
                     std::size_t size)
{
	const auto *p = static_cast<const unsigned char *>(buffer);
	while (size > 0) {
		DWORD want = size < kMaxTransfer ? static_cast<DWORD>(size)
		                                 : kMaxTransfer;
		OVERLAPPED where{};
		where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
		where.OffsetHigh = static_cast<DWORD>(offset >> 32);
		DWORD n = 0;
		if (!WriteFile(OsOf(handle), p, want, &n, &where))
			return FailedNow();
		if (n == 0)
			return Failed(ERROR_WRITE_FAULT);
		p += n;
		offset += n;
		size -= n;
	}
	return SysResult::kOk;
}

SysResult SysSeek(SysHandle handle, std::uint64_t offset)
{
	LARGE_INTEGER at;
	at.QuadPart = static_cast<LONGLONG>(offset);
	if (!SetFilePointerEx(OsOf(handle), at, nullptr, FILE_BEGIN))
		return FailedNow();
	return SysResult::kOk;
}

SysResult SysSetLength(SysHandle handle, std::uint64_t size)
{
	if (SysSeek(handle, size) != SysResult::kOk)
		return SysResult::kFailed;
	if (!SetEndOfFile(OsOf(handle)))
		return FailedNow();
	return SysResult::kOk;
}

SysResult SysSync(SysHandle handle)
{
	if (!FlushFileBuffers(OsOf(handle)))
		return FailedNow();
	return SysResult::kOk;
}

SysResult SysClose(SysHandle handle)
{
	HANDLE h = OsOf(handle);
	if (handle >= 0 && static_cast<std::size_t>(handle) < kMaxHandles)
		slots[handle].inUse = false;
	// The swap may have closed it already.
	if (h == INVALID_HANDLE_VALUE)
		return SysResult::kOk;
	if (!CloseHandle(h))
		return FailedNow();
	return SysResult::kOk;
}

void SysLeave(SysPlace *place)
{
	if (place->dir >= 0 &&
	    static_cast<std::size_t>(place->dir) < kMaxPlaces)
		placeInUse[place->dir] = false;
	place->dir = kNoHandle;
}
