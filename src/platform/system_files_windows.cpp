// The steps of the file layer on Windows.
//
// Sharing modes are the system's own, and a conflicting open fails like any
// other. A reader lets others read, not write. A replacement holds the file
// for reading, writing and deleting, and lets others read it or rename it,
// never write it: the new file takes its name while it is held.
//
// Windows has no unnamed files: a new file has its temporary name from the
// start, and is renamed through its handle. Nor has it openat: a place's
// directory is its full path, kept in a table in the \\?\ form that takes
// paths of any length. Handles given out are indexes into a table too, with
// the name each file has beside its place, so that a rename given names
// finds the handles that are open on them.
#include "system_files.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <windows.h>

#include <aclapi.h> // needs windows.h first
#include <bcrypt.h>
#include <winternl.h>

#include "kept_request_windows.h"
#include "rename_request_windows.h"

namespace {

// The longest path the wide calls take, terminator included.
constexpr std::size_t kWidePath = 32768;
constexpr std::size_t kMaxPlaces = 8;
constexpr std::size_t kMaxHandles = 16;
// A file held for a moment by an indexer or a virus scanner is waited for,
// about a second in all.
constexpr int kBusyRounds = 10;
constexpr DWORD kBusyPause = 100; // milliseconds
constexpr DWORD kMaxTransfer = 1u << 30;
// What a user sets on a file to say how it is kept; it goes with the
// content to its new file.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// What a file is made with, which its new file is made with too.
constexpr DWORD kCreatedAttributes =
        FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_COMPRESSED;
constexpr DWORD kShareAll =
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// MinGW-w64 declares this class only for a _WIN32_WINNT above any real one.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
// A file's named streams go with it to its new file, each copied through a
// fixed buffer; a list of them that does not fit, or a stream larger than
// this, refuses the conversion rather than leave one behind.
constexpr DWORD kStreamListRoom = 64 * 1024;
constexpr std::uint64_t kMaxStreamBytes = 16u << 20;
constexpr DWORD kStreamChunk = 64 * 1024;

struct Slot {
	bool inUse;
	HANDLE os;     // INVALID_HANDLE_VALUE once a rename has closed it
	SysHandle dir; // the place it stands beside, or kNoHandle
	char name[kSysNameRoom]; // its name there
};

wchar_t places[kMaxPlaces][kWidePath];
bool placeInUse[kMaxPlaces];
Slot slots[kMaxHandles];

// Paths of one step; the names say which file each holds.
wchar_t given[kWidePath];
wchar_t fullPath[kWidePath];
wchar_t finalPath[kWidePath];
wchar_t targetPath[kWidePath];
wchar_t foundPath[kWidePath];
wchar_t otherPath[kWidePath];
wchar_t lookedAt[kWidePath];
wchar_t wideName[kWidePath];
alignas(UNICODE_STRING) unsigned char objectName[sizeof(UNICODE_STRING) +
                                                 kWidePath * sizeof(wchar_t)];
alignas(FILE_RENAME_INFO) unsigned char renameInfo[sizeof(FILE_RENAME_INFO) +
                                                   kWidePath * sizeof(wchar_t)];
alignas(StreamRecord) unsigned char streamList[kStreamListRoom];
unsigned char streamBytes[kStreamChunk];
wchar_t streamName[kWidePath];

const char kDirectory[] = "is a directory, not a regular file";

Slot *SlotOf(SysHandle h)
{
	if (h < 0 || static_cast<std::size_t>(h) >= kMaxHandles ||
	    !slots[h].inUse)
		return nullptr;
	return &slots[h];
}

HANDLE OsOf(SysHandle h)
{
	Slot *s = SlotOf(h);
	return s == nullptr ? INVALID_HANDLE_VALUE : s->os;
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

// The open file that has name beside place, or nullptr.
Slot *HeldAs(const SysPlace &place, const char *name)
{
	for (Slot &s : slots)
		if (s.inUse && s.os != INVALID_HANDLE_VALUE &&
		    s.dir == place.dir && std::strcmp(s.name, name) == 0)
			return &s;
	return nullptr;
}

// Another program has the file open, locked or about to be deleted.
bool Busy(DWORD err)
{
	return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
	       err == ERROR_DELETE_PENDING;
}

bool Missing(DWORD err)
{
	return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool Taken(DWORD err)
{
	return err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS;
}

// Notes the system's words for err: one line, without its final period.
SysResult Failed(DWORD err)
{
	if (Busy(err)) {
		NoteFailure(err == ERROR_LOCK_VIOLATION
		                    ? "locked by another process"
		                    : "in use by another program");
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

bool StartsWith(const wchar_t *path, const wchar_t *head)
{
	return _wcsnicmp(path, head, std::wcslen(head)) == 0;
}

// Why a full path names no file but a device, a pipe or a mailslot, or
// nullptr. Told from the name alone: opening such a name may already be
// noticed (a pipe's server sees a client) or wait.
const char *DeviceNamespace(const wchar_t *path)
{
	if (StartsWith(path, L"\\\\.\\pipe\\") ||
	    StartsWith(path, L"\\\\?\\pipe\\"))
		return "is a pipe, not a regular file";
	if (StartsWith(path, L"\\\\.\\mailslot\\") ||
	    StartsWith(path, L"\\\\?\\mailslot\\"))
		return "is a mailslot, not a regular file";
	if (StartsWith(path, L"\\\\.\\") ||
	    StartsWith(path, L"\\\\?\\GLOBALROOT"))
		return "is a device, not a regular file";
	return nullptr;
}

// The full path of a UTF-8 name, in the \\?\ form that lifts the limit of
// 260 characters; a device's name (\\.\, \\?\GLOBALROOT, a pipe, a
// mailslot) is refused before anything opens it. A name with a
// stream part (NAME:stream) is refused: only a whole file is converted,
// and its backup and new file could not stand beside a stream.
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
	if (const char *why = DeviceNamespace(fullPath)) {
		NoteFailure(why);
		return false;
	}
	const wchar_t *last = std::wcsrchr(fullPath, L'\\');
	if (std::wcschr(last == nullptr ? fullPath : last, L':') != nullptr) {
		NoteFailure("names a stream of a file (NAME:stream), not a "
		            "whole file");
		return false;
	}
	if (std::wcsncmp(fullPath, L"\\\\?\\", 4) == 0)
		return Join(out, fullPath, L"", L"");
	if (std::wcsncmp(fullPath, L"\\\\", 2) == 0)
		return Join(out, L"\\\\?\\UNC\\", fullPath + 2, L"");
	return Join(out, L"\\\\?\\", fullPath, L"");
}

bool ValidPlace(const SysPlace &place)
{
	if (place.dir >= 0 &&
	    static_cast<std::size_t>(place.dir) < kMaxPlaces &&
	    placeInUse[place.dir])
		return true;
	NoteFailure("no such directory handle");
	return false;
}

// The path of name beside place.
bool PathIn(const SysPlace &place, const char *name, wchar_t (&out)[kWidePath])
{
	if (!ValidPlace(place) || !ToWide(name, wideName))
		return false;
	const wchar_t *dir = places[place.dir];
	std::size_t len = std::wcslen(dir);
	return Join(out, dir, len > 0 && dir[len - 1] == L'\\' ? L"" : L"\\",
	            wideName);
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
		// A drive's root keeps its backslash: without it, the name
		// is the volume's, not its root folder's.
		if (len > 0 && path[len - 1] == L':')
			len++;
		std::wmemcpy(places[i], path, len);
		places[i][len] = L'\0';
		placeInUse[i] = true;
		place->dir = static_cast<SysHandle>(i);
		return true;
	}
	NoteFailure("too many directories open");
	return false;
}

std::uint64_t Wide64(DWORD high, DWORD low)
{
	return (static_cast<std::uint64_t>(high) << 32) | low;
}

void FactsOf(const BY_HANDLE_FILE_INFORMATION &info, SysFacts *facts)
{
	facts->id.volume = info.dwVolumeSerialNumber;
	facts->id.file = Wide64(info.nFileIndexHigh, info.nFileIndexLow);
	facts->id.size = Wide64(info.nFileSizeHigh, info.nFileSizeLow);
	facts->links = info.nNumberOfLinks;
	// Renaming over a name works whatever stands there.
	facts->mountedOn = false;
}

bool Describe(HANDLE h, SysFacts *facts)
{
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandle(h, &info))
		return false;
	FactsOf(info, facts);
	return true;
}

// Which file path leads to, and its size: kOk or kNotFound. Asking for its
// attributes alone passes every sharing mode. `flags` says whether a
// symbolic link at path is followed.
SysResult Identify(const wchar_t *path, DWORD flags, SysIdentity *id)
{
	HANDLE h = CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr,
	                       OPEN_EXISTING,
	                       FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		DWORD err = GetLastError();
		return Missing(err) ? SysResult::kNotFound : Failed(err);
	}
	SysFacts facts{};
	SysResult res = Describe(h, &facts) ? SysResult::kOk : FailedNow();
	CloseHandle(h);
	*id = facts.id;
	return res;
}

// Why an open handle is not of a disk file, or nullptr. Asked before
// anything else: a device or a pipe may not describe itself at all.
const char *NotDisk(HANDLE h)
{
	switch (GetFileType(h)) {
	case FILE_TYPE_DISK:
		return nullptr;
	case FILE_TYPE_CHAR:
		return "is a character device, not a regular file";
	case FILE_TYPE_PIPE:
		return "is a pipe, not a regular file";
	default:
		return "is not a regular file";
	}
}

// Why a disk file with these attributes is not a regular file, or nullptr.
const char *NotRegular(DWORD attributes)
{
	if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return kDirectory;
	if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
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
		if (Missing(err)) {
			Failed(err);
			return SysResult::kNotFound;
		}
		if (!Busy(err) || round + 1 == kBusyRounds)
			return Failed(err);
		Sleep(kBusyPause);
	}
	BY_HANDLE_FILE_INFORMATION info{};
	SysResult res = SysResult::kOk;
	const char *why = NotDisk(h);
	if (why == nullptr && !GetFileInformationByHandle(h, &info))
		res = FailedNow();
	else if (why == nullptr)
		why = NotRegular(info.dwFileAttributes);
	if (why != nullptr) {
		NoteFailure(why);
		res = SysResult::kFailed;
	}
	if (res != SysResult::kOk) {
		CloseHandle(h);
		return res;
	}
	FactsOf(info, facts);
	*out = h;
	return SysResult::kOk;
}

// Opens the file at foundPath for the replacement. The handle it was read
// through keeps every writer out, this process too: it is closed first.
// DELETE is what the commit's renames need: a program that holds the file
// and shares no delete refuses it here, before anything is made.
SysResult OpenTarget(HANDLE read, HANDLE *out)
{
	if (read != INVALID_HANDLE_VALUE)
		CloseHandle(read);
	SysFacts facts{};
	return OpenRegular(foundPath, GENERIC_READ | GENERIC_WRITE | DELETE,
	                   FILE_SHARE_READ | FILE_SHARE_DELETE, out, &facts);
}

// The object name of an open file, of the form \??\X:\..., as \\?\X:\...
// in finalPath. Wine names files so; Windows names them by device, and is
// never asked this way.
bool ObjectPath(HANDLE h)
{
	ULONG got = 0;
	NTSTATUS status = NtQueryObject(h, ObjectNameInformation, objectName,
	                                sizeof objectName, &got);
	if (status != 0) {
		NoteFailure("the system cannot say where the file is");
		return false;
	}
	const auto *name = reinterpret_cast<const UNICODE_STRING *>(objectName);
	std::size_t len = name->Length / sizeof(wchar_t);
	if (len < 7 || len >= kWidePath ||
	    std::wcsncmp(name->Buffer, L"\\??\\", 4) != 0 ||
	    name->Buffer[5] != L':' || name->Buffer[6] != L'\\') {
		NoteFailure("the system cannot say where the file is");
		return false;
	}
	std::wmemcpy(finalPath, name->Buffer, len);
	finalPath[len] = L'\0';
	finalPath[1] = L'\\';
	return true;
}

// Where the open file really is, through symbolic links, in finalPath, so
// that a link stays a link. Wine answers "more data" for a path beyond 260
// characters however large the buffer, and is then asked for the object's
// name.
bool WhereOpen(HANDLE h)
{
	DWORD n = GetFinalPathNameByHandleW(h, finalPath, kWidePath,
	                                    FILE_NAME_NORMALIZED |
	                                            VOLUME_NAME_DOS);
	if (n > 0 && n < kWidePath)
		return true;
	if (n == 0 && GetLastError() == ERROR_MORE_DATA)
		return ObjectPath(h);
	if (n == 0)
		FailedNow();
	else
		NoteFailure("the path is too long");
	return false;
}

// Gives `to` the parts of the security of `from` that `what` names (owner,
// primary group, DACL, integrity label); a DACL that inherits from the
// directory keeps doing so. Returns the system's error.
DWORD CopySecurity(HANDLE from, HANDLE to, SECURITY_INFORMATION what)
{
	PSID owner = nullptr;
	PSID group = nullptr;
	PACL dacl = nullptr;
	PACL label = nullptr;
	PSECURITY_DESCRIPTOR sd = nullptr;
	DWORD err = GetSecurityInfo(from, SE_FILE_OBJECT, what, &owner, &group,
	                            &dacl, &label, &sd);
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
	if (group == nullptr)
		what &= ~static_cast<SECURITY_INFORMATION>(
		        GROUP_SECURITY_INFORMATION);
	// A file without a label has the one every file has by default.
	if (label == nullptr || label->AceCount == 0)
		what &= ~static_cast<SECURITY_INFORMATION>(
		        LABEL_SECURITY_INFORMATION);
	if ((control & SE_DACL_PRESENT) == 0)
		what &= ~static_cast<SECURITY_INFORMATION>(
		        DACL_SECURITY_INFORMATION);
	else
		what |= (control & SE_DACL_PROTECTED) != 0
		                ? PROTECTED_DACL_SECURITY_INFORMATION
		                : UNPROTECTED_DACL_SECURITY_INFORMATION;
	if (what != 0)
		err = SetSecurityInfo(to, SE_FILE_OBJECT, what, owner, group,
		                      dacl, label);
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
	       err == ERROR_INVALID_PRIMARY_GROUP ||
	       err == ERROR_PRIVILEGE_NOT_HELD;
}

// Whether this process may read and set audit lists (SACLs): it holds the
// privilege, which is then enabled. Asked once.
bool MaySeeAudit()
{
	static int known = -1;
	if (known >= 0)
		return known == 1;
	known = 0;
	HANDLE token = nullptr;
	TOKEN_PRIVILEGES want{};
	want.PrivilegeCount = 1;
	want.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
	if (!LookupPrivilegeValueW(nullptr, L"SeSecurityPrivilege",
	                           &want.Privileges[0].Luid) ||
	    !OpenProcessToken(GetCurrentProcess(),
	                      TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
		return false;
	// Success with ERROR_NOT_ALL_ASSIGNED: the token lacks it.
	if (AdjustTokenPrivileges(token, FALSE, &want, 0, nullptr, nullptr) &&
	    GetLastError() == ERROR_SUCCESS)
		known = 1;
	CloseHandle(token);
	return known == 1;
}

// Sets the audit list sacl, of the descriptor sd, on the file open as to.
// Returns the system's error.
DWORD SetAudit(PSECURITY_DESCRIPTOR sd, PACL sacl, HANDLE to)
{
	SECURITY_DESCRIPTOR_CONTROL control = 0;
	DWORD revision = 0;
	if (!GetSecurityDescriptorControl(sd, &control, &revision))
		return GetLastError();
	SECURITY_INFORMATION what = SACL_SECURITY_INFORMATION;
	what |= (control & SE_SACL_PROTECTED) != 0
	                ? PROTECTED_SACL_SECURITY_INFORMATION
	                : UNPROTECTED_SACL_SECURITY_INFORMATION;
	HANDLE set = ReOpenFile(to, ACCESS_SYSTEM_SECURITY, kShareAll, 0);
	if (set == INVALID_HANDLE_VALUE)
		return GetLastError();
	DWORD err = SetSecurityInfo(set, SE_FILE_OBJECT, what, nullptr, nullptr,
	                            nullptr, sacl);
	CloseHandle(set);
	return err;
}

// Gives `to` the audit list of `from`, where this process may read it: one
// that cannot be read is not known to be there (only a process with the
// privilege can tell). kCannot: it has one that cannot be set.
SysResult CarryAudit(HANDLE from, HANDLE to)
{
	if (!MaySeeAudit())
		return SysResult::kOk;
	HANDLE look = ReOpenFile(from, ACCESS_SYSTEM_SECURITY | READ_CONTROL,
	                         kShareAll, 0);
	if (look == INVALID_HANDLE_VALUE) {
		DWORD err = GetLastError();
		return err == ERROR_PRIVILEGE_NOT_HELD || NoSecurity(err)
		               ? SysResult::kOk
		               : Failed(err);
	}
	PACL sacl = nullptr;
	PSECURITY_DESCRIPTOR sd = nullptr;
	DWORD err =
	        GetSecurityInfo(look, SE_FILE_OBJECT, SACL_SECURITY_INFORMATION,
	                        nullptr, nullptr, nullptr, &sacl, &sd);
	CloseHandle(look);
	if (err != ERROR_SUCCESS)
		return NoSecurity(err) ? SysResult::kOk : Failed(err);
	SysResult res = SysResult::kOk;
	if (sacl != nullptr && sacl->AceCount > 0) {
		err = SetAudit(sd, sacl, to);
		if (err != ERROR_SUCCESS)
			res = NotAllowed(err) ? SysResult::kCannot
			                      : Failed(err);
	}
	LocalFree(sd);
	return res;
}

// Gives `to` the attributes of `from` that a user sets.
DWORD CarryAttributes(HANDLE from, HANDLE to)
{
	FILE_BASIC_INFO old;
	FILE_BASIC_INFO now;
	if (!BasicInfoRequest(from, &old) || !BasicInfoRequest(to, &now))
		return GetLastError();
	DWORD want = (now.FileAttributes & ~kCarriedAttributes) |
	             (old.FileAttributes & kCarriedAttributes);
	if (want == now.FileAttributes)
		return ERROR_SUCCESS;
	FILE_BASIC_INFO set{}; // times of zero stay as they are
	set.FileAttributes = want;
	return SetFileInformationByHandle(to, FileBasicInfo, &set, sizeof set)
	               ? ERROR_SUCCESS
	               : GetLastError();
}

// The path of the stream `name` (":NAME:$DATA", as listed) of the file
// open as s, as PATH:NAME in `out`. nullptr: not a data stream.
const char *StreamPath(const Slot &s, const wchar_t *name, std::size_t len,
                       wchar_t (&out)[kWidePath])
{
	constexpr std::size_t kSuffix = 6; // ":$DATA"
	if (len < kSuffix + 2 || name[0] != L':' ||
	    std::wcsncmp(name + len - kSuffix, L":$DATA", kSuffix) != 0 ||
	    len - kSuffix - 1 >= kWidePath)
		return "has a stream that is not data, which cannot be carried "
		       "to its new file";
	std::wmemcpy(streamName, name, len - kSuffix);
	streamName[len - kSuffix] = L'\0';
	SysPlace at{};
	at.dir = s.dir;
	if (s.name[0] == '\0' || !PathIn(at, s.name, out))
		return "has streams, and is not open by a name to read them";
	std::size_t base = std::wcslen(out);
	if (base + len - kSuffix >= kWidePath)
		return "the path is too long";
	std::wmemcpy(out + base, streamName, len - kSuffix + 1);
	return nullptr;
}

// Copies one named stream of `from` onto `to`, in chunks, never more than
// kMaxStreamBytes. Both are opened sharing everything: Windows keeps
// sharing modes by stream, and the file's own handles (the new file shares
// nothing) must not stand in the way. kCannot: the system keeps them by
// file (Wine), so that no stream of the new file can be opened while it is
// held; the file is then rewritten in place, which keeps its streams.
SysResult CopyStream(const Slot &from, const Slot &to, const wchar_t *name,
                     std::size_t len)
{
	const char *why = StreamPath(from, name, len, lookedAt);
	if (why == nullptr)
		why = StreamPath(to, name, len, otherPath);
	if (why != nullptr) {
		NoteFailure(why);
		return SysResult::kFailed;
	}
	HANDLE in = CreateFileW(lookedAt, GENERIC_READ, kShareAll, nullptr,
	                        OPEN_EXISTING, 0, nullptr);
	if (in == INVALID_HANDLE_VALUE)
		return FailedNow();
	HANDLE out = CreateFileW(otherPath, GENERIC_WRITE, kShareAll, nullptr,
	                         CREATE_NEW, 0, nullptr);
	if (out == INVALID_HANDLE_VALUE) {
		DWORD err = GetLastError();
		CloseHandle(in);
		return err == ERROR_SHARING_VIOLATION ? SysResult::kCannot
		                                      : Failed(err);
	}
	SysResult res = SysResult::kOk;
	std::uint64_t copied = 0;
	for (;;) {
		DWORD got = 0;
		if (!ReadFile(in, streamBytes, kStreamChunk, &got, nullptr)) {
			res = FailedNow();
			break;
		}
		if (got == 0)
			break;
		copied += got;
		if (copied > kMaxStreamBytes) {
			NoteFailure(
			        "has a stream larger than 16 MiB, too large "
			        "to carry to its new file");
			res = SysResult::kFailed;
			break;
		}
		DWORD put = 0;
		if (!WriteFile(out, streamBytes, got, &put, nullptr)) {
			res = FailedNow();
			break;
		}
		if (put != got) {
			res = Failed(ERROR_WRITE_FAULT);
			break;
		}
	}
	if (res == SysResult::kOk && !FlushFileBuffers(out))
		res = FailedNow();
	CloseHandle(in);
	if (!CloseHandle(out) && res == SysResult::kOk)
		res = FailedNow();
	return res;
}

// Gives the new file every named stream of the old one (a download's
// Zone.Identifier, a program's notes), byte for byte.
SysResult CarryStreams(const Slot &from, const Slot &to)
{
	DWORD used = 0;
	DWORD err = StreamsRequest(from.os, streamList, kStreamListRoom, &used);
	if (err == ERROR_MORE_DATA) {
		NoteFailure("has more streams than can be carried to its new "
		            "file");
		return SysResult::kFailed;
	}
	if (err != ERROR_SUCCESS)
		return Failed(err);
	for (DWORD at = 0; at < used;) {
		const auto *r =
		        reinterpret_cast<const StreamRecord *>(streamList + at);
		std::size_t len = r->StreamNameLength / sizeof(wchar_t);
		bool content = len == 7 &&
		               std::wcsncmp(r->StreamName, L"::$DATA", 7) == 0;
		if (!content) {
			if (static_cast<std::uint64_t>(r->StreamSize.QuadPart) >
			    kMaxStreamBytes) {
				NoteFailure(
				        "has a stream larger than 16 MiB, too "
				        "large to carry to its new file");
				return SysResult::kFailed;
			}
			SysResult res =
			        CopyStream(from, to, r->StreamName, len);
			if (res != SysResult::kOk)
				return res;
		}
		if (r->NextEntryOffset == 0)
			break;
		at += r->NextEntryOffset;
	}
	return SysResult::kOk;
}

// What the file at place (held by this process) is made with: encrypted,
// compressed. A new file beside it is created so.
SysResult KeptAttributes(const SysPlace &place, DWORD *kept)
{
	*kept = 0;
	Slot *old = HeldAs(place, place.name);
	if (old == nullptr)
		return SysResult::kOk; // a new file, made as any other
	FILE_BASIC_INFO info{};
	if (!BasicInfoRequest(old->os, &info))
		return FailedNow();
	*kept = info.FileAttributes & kCreatedAttributes;
	return SysResult::kOk;
}

// Makes the new file h compressed where `kept` says so, and proves that it
// is encrypted and compressed as `kept` says, by its attributes.
SysResult KeepsAsOld(HANDLE h, DWORD kept)
{
	FILE_BASIC_INFO info{};
	if (!BasicInfoRequest(h, &info))
		return FailedNow();
	if ((kept & FILE_ATTRIBUTE_COMPRESSED) != 0 &&
	    (info.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) == 0) {
		USHORT format = COMPRESSION_FORMAT_DEFAULT;
		DWORD n = 0;
		if (!DeviceIoControl(h, FSCTL_SET_COMPRESSION, &format,
		                     sizeof format, nullptr, 0, &n, nullptr)) {
			FailedNow();
			NoteFailureContext("the file is compressed, and its "
			                   "new file cannot be");
			return SysResult::kFailed;
		}
		if (!BasicInfoRequest(h, &info))
			return FailedNow();
	}
	if ((kept & FILE_ATTRIBUTE_ENCRYPTED) != 0 &&
	    (info.FileAttributes & FILE_ATTRIBUTE_ENCRYPTED) == 0) {
		NoteFailure("the file is encrypted, and its new file was not "
		            "created encrypted: it is never replaced by one in "
		            "plain text");
		return SysResult::kFailed;
	}
	if ((kept & FILE_ATTRIBUTE_COMPRESSED) != 0 &&
	    (info.FileAttributes & FILE_ATTRIBUTE_COMPRESSED) == 0) {
		NoteFailure("the file is compressed, and its new file is "
		            "not");
		return SysResult::kFailed;
	}
	return SysResult::kOk;
}

// Renames the file open as h to the full path `to` through its handle,
// which works whatever sharing mode it was opened with. `kind` and `flags`
// say whether and how a file at `to` is replaced. A name held for a moment
// by another process is waited for; a file that is open elsewhere answers
// "access denied" to a rename over it where the system cannot replace it.
DWORD RenameHandle(HANDLE h, const wchar_t *to, FILE_INFO_BY_HANDLE_CLASS kind,
                   DWORD flags)
{
	auto *info = reinterpret_cast<FILE_RENAME_INFO *>(renameInfo);
	std::size_t len = std::wcslen(to);
	std::memset(renameInfo, 0, offsetof(FILE_RENAME_INFO, FileName));
	if (kind == kFileRenameInfoEx)
		info->Flags = flags;
	else
		info->ReplaceIfExists = flags != 0 ? TRUE : FALSE;
	info->RootDirectory = nullptr;
	info->FileNameLength = static_cast<DWORD>(len * sizeof(wchar_t));
	auto *name = reinterpret_cast<wchar_t *>(
	        renameInfo + offsetof(FILE_RENAME_INFO, FileName));
	std::wmemcpy(name, to, len + 1);
	auto size = static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) +
	                               (len + 1) * sizeof(wchar_t));
	for (int round = 0;; round++) {
		if (RenameRequest(h, kind, info, size))
			return ERROR_SUCCESS;
		DWORD err = GetLastError();
		if ((!Busy(err) && err != ERROR_ACCESS_DENIED) ||
		    round + 1 == kBusyRounds)
			return err;
		Sleep(kBusyPause);
	}
}

// The system has no such rename, or this file system cannot do it.
bool RenameUnsupported(DWORD err)
{
	return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
	       err == ERROR_INVALID_FUNCTION;
}

// This file system has no hard links.
bool NoLinks(DWORD err)
{
	return err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED;
}

// Whether the access control list of the directory lets this process
// create a file in it. An open of the directory for that is the system's
// own answer, but it may be given without the list being asked (Wine
// grants it whatever the list says), so the list is asked too.
SysResult ListLetsCreate(HANDLE dir, bool *allowed)
{
	PSECURITY_DESCRIPTOR sd = nullptr;
	DWORD err = GetSecurityInfo(dir, SE_FILE_OBJECT,
	                            OWNER_SECURITY_INFORMATION |
	                                    GROUP_SECURITY_INFORMATION |
	                                    DACL_SECURITY_INFORMATION,
	                            nullptr, nullptr, nullptr, nullptr, &sd);
	if (err != ERROR_SUCCESS) {
		if (!NoSecurity(err))
			return Failed(err);
		*allowed = true; // no list keeps anyone out
		return SysResult::kOk;
	}
	HANDLE process = nullptr;
	HANDLE token = nullptr;
	GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE,
	                           FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
	alignas(PRIVILEGE_SET) unsigned char
	        privileges[sizeof(PRIVILEGE_SET) +
	                   4 * sizeof(LUID_AND_ATTRIBUTES)];
	DWORD size = sizeof privileges;
	DWORD granted = 0;
	BOOL status = FALSE;
	bool asked =
	        OpenProcessToken(GetCurrentProcess(),
	                         TOKEN_QUERY | TOKEN_DUPLICATE, &process) &&
	        DuplicateToken(process, SecurityImpersonation, &token) &&
	        AccessCheck(sd, token, FILE_ADD_FILE, &mapping,
	                    reinterpret_cast<PRIVILEGE_SET *>(privileges),
	                    &size, &granted, &status);
	err = GetLastError();
	if (token != nullptr)
		CloseHandle(token);
	if (process != nullptr)
		CloseHandle(process);
	LocalFree(sd);
	if (!asked)
		return Failed(err);
	*allowed = status != FALSE;
	return SysResult::kOk;
}

// What the directory of place lets this process do with names in it.
SysResult DescribeDirectory(const SysPlace &place, SysDirectoryFacts *facts)
{
	facts->takesNewFiles = false;
	facts->appendOnly = false;
	facts->immutable = false;
	HANDLE dir = CreateFileW(places[place.dir], FILE_ADD_FILE, kShareAll,
	                         nullptr, OPEN_EXISTING,
	                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (dir == INVALID_HANDLE_VALUE) {
		DWORD err = GetLastError();
		return err == ERROR_ACCESS_DENIED ? SysResult::kOk
		                                  : Failed(err);
	}
	CloseHandle(dir);
	dir = CreateFileW(places[place.dir], READ_CONTROL, kShareAll, nullptr,
	                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (dir == INVALID_HANDLE_VALUE)
		return FailedNow();
	SysResult res = ListLetsCreate(dir, &facts->takesNewFiles);
	CloseHandle(dir);
	return res;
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

// The file is found by its path, and its place is where the open file is.
SysResult SysFindTarget(const char *path, SysPlace *place, SysIdentity *named)
{
	place->dir = kNoHandle;
	if (!LongPath(path, foundPath))
		return SysResult::kFailed;
	return Identify(foundPath, 0, named);
}

SysResult SysOpenTarget(SysHandle read, SysPlace *place, SysHandle *handle)
{
	*handle = kNoHandle;
	HANDLE held = INVALID_HANDLE_VALUE;
	if (Slot *s = SlotOf(read)) {
		held = s->os;
		s->inUse = false;
	}
	HANDLE h = INVALID_HANDLE_VALUE;
	SysResult res = OpenTarget(held, &h);
	if (res != SysResult::kOk)
		return res;
	if (!WhereOpen(h) || !SetUpPlace(finalPath, place)) {
		CloseHandle(h);
		return SysResult::kFailed;
	}
	return Keep(h, place->dir, place->name, handle);
}

// The file is open for writing: the system has said this process may write
// it, but for the read-only attribute, which Windows refuses such an open
// for and Wine lets root pass.
SysResult SysMayWrite(const SysPlace & /*place*/, SysHandle handle)
{
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandle(OsOf(handle), &info))
		return FailedNow();
	if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
		return Failed(ERROR_ACCESS_DENIED);
	return SysResult::kOk;
}

SysResult SysDescribeTarget(const SysPlace &place, SysHandle handle,
                            SysFacts *facts)
{
	*facts = SysFacts{};
	if (!Describe(OsOf(handle), facts))
		return FailedNow();
	return DescribeDirectory(place, &facts->dir);
}

// The file is open for writing already: a second open that writes would be
// refused by the first one's sharing mode, and Windows makes no new copy of
// a file opened so.
SysResult SysOpenForWriting(const SysPlace &place, SysHandle target,
                            SysHandle *writable)
{
	HANDLE dup = INVALID_HANDLE_VALUE;
	HANDLE self = GetCurrentProcess();
	if (!DuplicateHandle(self, OsOf(target), self, &dup, 0, FALSE,
	                     DUPLICATE_SAME_ACCESS))
		return FailedNow();
	return Keep(dup, place.dir, place.name, writable);
}

// Registered with no place: a handle that only reads, sharing everything,
// never stands in a rename's way.
SysResult SysOpenFresh(const SysPlace &place, const char *name,
                       SysHandle *handle)
{
	if (!PathIn(place, name, lookedAt))
		return SysResult::kFailed;
	HANDLE h = INVALID_HANDLE_VALUE;
	SysFacts facts{};
	SysResult res =
	        OpenRegular(lookedAt, GENERIC_READ, kShareAll, &h, &facts);
	if (res != SysResult::kOk)
		return res;
	return Keep(h, kNoHandle, nullptr, handle);
}

// An entry of the table of handles, held by the very open it stands for.
SysResult SysReserveHandle(const SysPlace &place, SysHandle *handle)
{
	return SysOpenFresh(place, place.name, handle);
}

SysResult SysIdentify(const SysPlace &place, const char *name, SysIdentity *id)
{
	if (!PathIn(place, name, lookedAt))
		return SysResult::kFailed;
	return Identify(lookedAt, FILE_FLAG_OPEN_REPARSE_POINT, id);
}

SysResult SysLinkCount(SysHandle handle, std::uint64_t *links)
{
	BY_HANDLE_FILE_INFORMATION info;
	if (!GetFileInformationByHandle(OsOf(handle), &info))
		return FailedNow();
	*links = info.nNumberOfLinks;
	return SysResult::kOk;
}

std::size_t SysNameUnits(const char *name, std::size_t bytes)
{
	// One unit for each character, two for one beyond the first plane
	// (four bytes in UTF-8).
	std::size_t units = 0;
	for (std::size_t i = 0; i < bytes; i++) {
		auto c = static_cast<unsigned char>(name[i]);
		if ((c & 0xC0) != 0x80)
			units += c >= 0xF0 ? 2 : 1;
	}
	return units;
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

// Windows has no file without a name.
SysResult SysCreateUnnamed(const SysPlace & /*place*/, SysHandle * /*handle*/)
{
	return SysResult::kUnsupported;
}

SysResult SysCreateNamed(const SysPlace &place, const char *name,
                         SysHandle *handle)
{
	DWORD kept = 0;
	if (SysResult res = KeptAttributes(place, &kept); res != SysResult::kOk)
		return res;
	if (!PathIn(place, name, otherPath))
		return SysResult::kFailed;
	// The creator gets every access it asks for on a new file: WRITE_DAC
	// and WRITE_OWNER give it the old file's owner and access control
	// list, DELETE lets it be renamed through this handle. Nobody else
	// opens it meanwhile. An encrypted file's new file is encrypted from
	// its creation, before any byte is in it.
	HANDLE h = CreateFileW(otherPath,
	                       GENERIC_READ | GENERIC_WRITE | WRITE_DAC |
	                               WRITE_OWNER | DELETE,
	                       0, nullptr, CREATE_NEW,
	                       (kept & FILE_ATTRIBUTE_ENCRYPTED) != 0
	                               ? FILE_ATTRIBUTE_ENCRYPTED
	                               : FILE_ATTRIBUTE_NORMAL,
	                       nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		DWORD err = GetLastError();
		return Taken(err) ? SysResult::kExists : Failed(err);
	}
	SysResult res = KeepsAsOld(h, kept);
	if (res == SysResult::kOk)
		res = Keep(h, place.dir, name, handle);
	else
		CloseHandle(h);
	if (res != SysResult::kOk)
		DeleteFileW(otherPath);
	return res;
}

SysResult SysNameNew(const SysPlace &place, SysHandle handle,
                     const char *current, const char *name)
{
	Slot *s = SlotOf(handle);
	if (s == nullptr || s->os == INVALID_HANDLE_VALUE ||
	    current[0] == '\0') {
		NoteFailure("the new file is not open");
		return SysResult::kFailed;
	}
	if (!PathIn(place, name, otherPath))
		return SysResult::kFailed;
	DWORD err = RenameHandle(s->os, otherPath, FileRenameInfo, 0);
	if (err == ERROR_SUCCESS) {
		(void)std::snprintf(s->name, sizeof s->name, "%s", name);
		return SysResult::kOk;
	}
	return Taken(err) ? SysResult::kExists : Failed(err);
}

// Owners are named by security identifiers, which name the same account
// for every process: none is unknown here. The numbers are POSIX's.
SysResult SysOwnerOf(SysHandle /*from*/, SysHandle /*to*/, SysOwnerFacts *facts)
{
	*facts = SysOwnerFacts{};
	facts->ownerKnown = true;
	facts->groupKnown = true;
	return SysResult::kOk;
}

// The new file is checked again for what it was created with: an
// encrypted file is never replaced by one in plain text.
SysResult SysCarryMetadata(SysHandle from, SysHandle to,
                           const SysOwnerFacts & /*owner*/)
{
	Slot *old = SlotOf(from);
	Slot *fresh = SlotOf(to);
	if (old == nullptr || fresh == nullptr) {
		NoteFailure("the file is not open");
		return SysResult::kFailed;
	}
	FILE_BASIC_INFO info{};
	if (!BasicInfoRequest(old->os, &info))
		return FailedNow();
	SysResult res =
	        KeepsAsOld(fresh->os, info.FileAttributes & kCreatedAttributes);
	if (res != SysResult::kOk)
		return res;
	DWORD err = CopySecurity(
	        old->os, fresh->os,
	        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
	                DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION);
	if (err == ERROR_SUCCESS || NoSecurity(err))
		err = CarryAttributes(old->os, fresh->os);
	if (NotAllowed(err))
		return SysResult::kCannot;
	if (err != ERROR_SUCCESS)
		return Failed(err);
	res = CarryAudit(old->os, fresh->os);
	if (res != SysResult::kOk)
		return res;
	return CarryStreams(*old, *fresh); // kCannot too, where streams are
	                                   // kept by file
}

SysResult SysCarryToCopy(SysHandle from, SysHandle to,
                         const SysOwnerFacts & /*owner*/)
{
	DWORD err = CopySecurity(OsOf(from), OsOf(to),
	                         OWNER_SECURITY_INFORMATION |
	                                 DACL_SECURITY_INFORMATION);
	return err == ERROR_SUCCESS || NoSecurity(err) ? SysResult::kOk
	                                               : SysResult::kCannot;
}

// Who may use a file is its DACL, whatever its primary group.
SysResult SysHasAccessList(SysHandle /*from*/, bool *listed)
{
	*listed = true;
	return SysResult::kOk;
}

SysResult SysGiveGroup(SysHandle /*to*/, const SysOwnerFacts & /*owner*/)
{
	return SysResult::kCannot;
}

// The file's own DACL, which replaces whatever the copy inherited; its
// owner is this process.
SysResult SysNarrowCopy(SysHandle from, SysHandle to,
                        const SysOwnerFacts & /*owner*/, bool /*withGroup*/)
{
	DWORD err =
	        CopySecurity(OsOf(from), OsOf(to), DACL_SECURITY_INFORMATION);
	return err == ERROR_SUCCESS || NoSecurity(err) ? SysResult::kOk
	                                               : Failed(err);
}

// A write takes nothing away from a file on Windows.
SysResult SysKeepMetadata(SysHandle, SysKeptMetadata *kept)
{
	*kept = SysKeptMetadata{};
	return SysResult::kOk;
}

SysResult SysPutBackMetadata(SysHandle, const SysKeptMetadata &)
{
	return SysResult::kOk;
}

// CreateHardLinkW never takes a name that exists. It links the file by its
// name.
SysResult SysLinkAs(const SysPlace &place, SysHandle /*handle*/,
                    const char *name, bool *byName)
{
	*byName = true;
	if (!PathIn(place, place.name, targetPath) ||
	    !PathIn(place, name, otherPath))
		return SysResult::kFailed;
	if (CreateHardLinkW(otherPath, targetPath, nullptr))
		return SysResult::kOk;
	DWORD err = GetLastError();
	if (Taken(err))
		return SysResult::kExists;
	if (err == ERROR_TOO_MANY_LINKS)
		return SysResult::kCannot;
	return NoLinks(err) ? SysResult::kUnsupported : Failed(err);
}

SysResult SysExchange(const SysPlace &, const char *)
{
	return SysResult::kUnsupported;
}

// With POSIX semantics, the new file takes the name while the old one is
// still held, and so cannot have been written since it was checked. Where
// the system has no such rename, it cannot replace a file that is open at
// all, and the caller goes another way: this process's handles are never
// closed to make room.
SysResult SysReplaceHeld(const SysPlace &place, const char *from)
{
	Slot *fresh = HeldAs(place, from);
	if (fresh == nullptr) {
		NoteFailure("the new file is not open");
		return SysResult::kFailed;
	}
	if (!PathIn(place, place.name, otherPath))
		return SysResult::kFailed;
	DWORD err = RenameHandle(fresh->os, otherPath, kFileRenameInfoEx,
	                         FILE_RENAME_FLAG_REPLACE_IF_EXISTS |
	                                 FILE_RENAME_FLAG_POSIX_SEMANTICS);
	if (RenameUnsupported(err))
		return SysResult::kUnsupported;
	if (err == ERROR_ACCESS_DENIED) {
		// This process may delete the file: another one holds it.
		NoteFailure("in use by another program");
		return SysResult::kFailed;
	}
	if (err != ERROR_SUCCESS)
		return Failed(err);
	// The old file has no name now; its handles stay open.
	while (Slot *old = HeldAs(place, place.name))
		old->name[0] = '\0';
	(void)std::snprintf(fresh->name, sizeof fresh->name, "%s", place.name);
	return SysResult::kOk;
}

// Through the handle of a file this process holds (which has the access to
// delete it, and which may share nothing), else by name.
SysResult SysRenameFresh(const SysPlace &place, const char *from,
                         const char *to)
{
	if (!PathIn(place, to, otherPath))
		return SysResult::kFailed;
	Slot *held = HeldAs(place, from);
	DWORD err = ERROR_SUCCESS;
	if (held != nullptr) {
		err = RenameHandle(held->os, otherPath, FileRenameInfo, 0);
	} else if (!PathIn(place, from, lookedAt)) {
		return SysResult::kFailed;
	} else {
		for (int round = 0;; round++) {
			if (MoveFileExW(lookedAt, otherPath, 0)) {
				err = ERROR_SUCCESS;
				break;
			}
			err = GetLastError();
			if (!Busy(err) || round + 1 == kBusyRounds)
				break;
			Sleep(kBusyPause);
		}
	}
	if (Taken(err))
		return SysResult::kExists;
	if (err != ERROR_SUCCESS)
		return Failed(err);
	for (Slot &s : slots)
		if (s.inUse && s.dir == place.dir &&
		    std::strcmp(s.name, from) == 0)
			(void)std::snprintf(s.name, sizeof s.name, "%s", to);
	return SysResult::kOk;
}

SysResult SysRemove(const SysPlace &place, const char *name)
{
	if (!PathIn(place, name, otherPath))
		return SysResult::kFailed;
	for (int round = 0;; round++) {
		if (DeleteFileW(otherPath))
			return SysResult::kOk;
		DWORD err = GetLastError();
		if (Missing(err))
			return SysResult::kOk;
		if (!Busy(err) || round + 1 == kBusyRounds)
			return Failed(err);
		Sleep(kBusyPause);
	}
}

// A handle of the directory opened for writing can be flushed, which makes
// its names durable. Where the directory may not be opened so, the file's
// own flush writes its metadata, its name among them; when the rename has
// closed `file`, the file that took its name is flushed.
SysResult SysSyncNames(const SysPlace &place, SysHandle file)
{
	if (!ValidPlace(place))
		return SysResult::kFailed;
	HANDLE dir = CreateFileW(places[place.dir], GENERIC_WRITE, kShareAll,
	                         nullptr, OPEN_EXISTING,
	                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (dir != INVALID_HANDLE_VALUE) {
		SysResult res =
		        FlushFileBuffers(dir) ? SysResult::kOk : FailedNow();
		CloseHandle(dir);
		return res;
	}
	DWORD err = GetLastError();
	if (err != ERROR_ACCESS_DENIED)
		return Failed(err);
	HANDLE h = OsOf(file);
	if (h == INVALID_HANDLE_VALUE) {
		Slot *named = HeldAs(place, place.name);
		h = named == nullptr ? INVALID_HANDLE_VALUE : named->os;
	}
	if (h == INVALID_HANDLE_VALUE) {
		NoteFailure("no file of the directory is open to be flushed");
		return SysResult::kFailed;
	}
	return FlushFileBuffers(h) ? SysResult::kOk : FailedNow();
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

SysResult SysSize(SysHandle handle, std::uint64_t *size)
{
	LARGE_INTEGER now;
	if (!GetFileSizeEx(OsOf(handle), &now))
		return FailedNow();
	*size = static_cast<std::uint64_t>(now.QuadPart);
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
	Slot *s = SlotOf(handle);
	if (s == nullptr)
		return SysResult::kOk;
	s->inUse = false;
	// A rename over the file may have closed it already.
	if (s->os == INVALID_HANDLE_VALUE)
		return SysResult::kOk;
	if (!CloseHandle(s->os))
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
