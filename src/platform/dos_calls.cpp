// The file calls over the system's own (system_files.h).
//
// Two opens are known, the two the conversion makes: reading an existing
// file with writers kept out, and replacing a file with everyone kept out.
// Reads go through a buffer in the handle, since callers ask for one byte
// at a time and the system should not pay a call for each.
//
// A replacement does not empty the file at the open: the new content is
// collected and put in place at the close (file_replacement.h), so that a
// failure or a crash at any instant leaves the old content or the new one.
// Nobody can tell this from emptying the file, since the sharing mode keeps
// everyone else out meanwhile.
#include "dos_calls.h"

#include <cstddef>
#include <cstring>

#include "file_replacement.h"
#include "system_files.h"

namespace {

// The two opens of the conversion: the read, and the replacement.
constexpr int kMaxHandles = 2;
constexpr std::size_t kBufferSize = 8192;

struct FileSlot {
	bool inUse;
	bool replacing; // else reading
	bool failed;    // a read or a write failed: never report success
	SysHandle os;
	std::uint64_t at; // where in the file buf begins
	std::size_t fill; // bytes held in buf
	std::size_t next; // next byte of buf to hand out
	unsigned char buf[kBufferSize];
};

FileSlot slots[kMaxHandles];

// The file last read, still open and locked: a replacement of the same name
// takes it over and finds it unchanged, or someone else has written it
// since. The name is kept to pair the two opens.
constexpr std::size_t kPathRoom = 32768;
SeenFile lastRead = {kNoHandle, {}, 0, {}};
char lastReadPath[kPathRoom];

void ForgetLastRead()
{
	if (lastRead.handle != kNoHandle)
		SysClose(lastRead.handle);
	lastRead.handle = kNoHandle;
	lastRead.size = 0;
	lastReadPath[0] = '\0';
}

// Keeps bytes read at offset `at`, as long as they extend what is kept.
void Remember(std::uint64_t at, const unsigned char *data, std::size_t size)
{
	if (at > lastRead.size || at >= sizeof lastRead.content)
		return;
	std::size_t room =
	        sizeof lastRead.content - static_cast<std::size_t>(at);
	std::size_t take = size < room ? size : room;
	std::memcpy(lastRead.content + at, data, take);
	if (at + take > lastRead.size)
		lastRead.size = static_cast<std::size_t>(at + take);
}

FileSlot *SlotOf(HFILE hf)
{
	if (hf < 1 || hf > kMaxHandles || !slots[hf - 1].inUse)
		return nullptr;
	return &slots[hf - 1];
}

int FreeSlot()
{
	for (int i = 0; i < kMaxHandles; i++)
		if (!slots[i].inUse)
			return i;
	return -1;
}

bool IsReadOpen(ULONG flags, ULONG mode)
{
	return flags ==
	               (OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW) &&
	       mode == (OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY);
}

bool IsReplaceOpen(ULONG flags, ULONG mode)
{
	return flags == (OPEN_ACTION_CREATE_IF_NEW |
	                 OPEN_ACTION_REPLACE_IF_EXISTS) &&
	       mode == (OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_WRITEONLY);
}

APIRET OpenForReading(const char *path, FileSlot *s)
{
	ForgetLastRead();
	if (std::strlen(path) >= sizeof lastReadPath) {
		NoteFailure("the name is too long");
		return ERROR_OPEN_FAILED;
	}
	SysFacts facts{};
	switch (SysOpenForReading(path, &s->os, &facts)) {
	case SysResult::kOk:
		break;
	case SysResult::kNotFound:
		return ERROR_FILE_NOT_FOUND;
	default:
		return ERROR_OPEN_FAILED;
	}
	lastRead.id = facts.id;
	std::memcpy(lastReadPath, path, std::strlen(path) + 1);
	return NO_ERROR;
}

APIRET OpenForReplacing(const char *path)
{
	for (const FileSlot &other : slots)
		if (other.inUse && other.replacing) {
			NoteFailure("one file is replaced at a time");
			return ERROR_TOO_MANY_OPEN_FILES;
		}
	// A second attempt finds the handle gone with the first, but what was
	// read is still what the file must hold.
	bool seen =
	        lastReadPath[0] != '\0' && std::strcmp(lastReadPath, path) == 0;
	if (!seen)
		ForgetLastRead();
	// The replacement takes the handle over; what was read stays here for
	// it to compare at the commit.
	bool ok = BeginReplacement(path, seen ? &lastRead : nullptr);
	return ok ? NO_ERROR : ERROR_OPEN_FAILED;
}

} // namespace

APIRET DosOpen(const char *pszFileName, HFILE *phf, ULONG *pulAction,
               ULONG cbFile, ULONG ulAttribute, ULONG fsOpenFlags,
               ULONG fsOpenMode, void *peaop2)
{
	ForgetFailure();
	bool reading = IsReadOpen(fsOpenFlags, fsOpenMode);
	if (pszFileName == nullptr || phf == nullptr || pulAction == nullptr ||
	    cbFile != 0 || ulAttribute != FILE_NORMAL || peaop2 != nullptr ||
	    (!reading && !IsReplaceOpen(fsOpenFlags, fsOpenMode))) {
		NoteFailure("an open this program does not make");
		return ERROR_INVALID_PARAMETER;
	}
	int index = FreeSlot();
	if (index < 0) {
		NoteFailure("too many files open");
		return ERROR_TOO_MANY_OPEN_FILES;
	}
	FileSlot *s = &slots[index];
	*s = FileSlot{};
	s->os = kNoHandle;
	s->replacing = !reading;
	APIRET rc = reading ? OpenForReading(pszFileName, s)
	                    : OpenForReplacing(pszFileName);
	if (rc != NO_ERROR)
		return rc;
	s->inUse = true;
	*phf = static_cast<HFILE>(index + 1);
	*pulAction = reading ? FILE_EXISTED : FILE_TRUNCATED;
	return NO_ERROR;
}

APIRET DosRead(HFILE hf, void *pBuffer, ULONG cbRead, ULONG *pcbActual)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr || s->replacing || pcbActual == nullptr)
		return ERROR_INVALID_HANDLE;
	*pcbActual = 0;
	if (s->failed)
		return ERROR_READ_FAULT;
	auto *out = static_cast<unsigned char *>(pBuffer);
	while (*pcbActual < cbRead) {
		if (s->next == s->fill) {
			std::size_t got = 0;
			if (SysRead(s->os, s->buf, sizeof s->buf, &got) !=
			    SysResult::kOk) {
				s->failed = true;
				return ERROR_READ_FAULT;
			}
			if (got == 0)
				break;
			s->at += s->fill;
			Remember(s->at, s->buf, got);
			s->fill = got;
			s->next = 0;
		}
		std::size_t take = s->fill - s->next;
		if (take > cbRead - *pcbActual)
			take = cbRead - *pcbActual;
		std::memcpy(out + *pcbActual, s->buf + s->next, take);
		s->next += take;
		*pcbActual += static_cast<ULONG>(take);
	}
	return NO_ERROR;
}

APIRET DosSetFilePtr(HFILE hf, long ib, ULONG method, ULONG *pibActual)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr || s->replacing || pibActual == nullptr)
		return ERROR_INVALID_HANDLE;
	if (method != FILE_BEGIN || ib < 0)
		return ERROR_INVALID_PARAMETER;
	if (s->failed)
		return ERROR_READ_FAULT;
	auto to = static_cast<std::uint64_t>(ib);
	*pibActual = static_cast<ULONG>(ib);
	// Back within what was read: the buffer has it still.
	if (to >= s->at && to - s->at <= s->fill) {
		s->next = static_cast<std::size_t>(to - s->at);
		return NO_ERROR;
	}
	if (SysSeek(s->os, to) != SysResult::kOk) {
		s->failed = true;
		return ERROR_READ_FAULT;
	}
	s->at = to;
	s->fill = 0;
	s->next = 0;
	return NO_ERROR;
}

APIRET DosWrite(HFILE hf, const void *pBuffer, ULONG cbWrite, ULONG *pcbActual)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr || !s->replacing || pcbActual == nullptr)
		return ERROR_INVALID_HANDLE;
	*pcbActual = 0;
	if (s->failed)
		return ERROR_WRITE_FAULT;
	if (!AddToReplacement(pBuffer, cbWrite)) {
		s->failed = true;
		return ERROR_WRITE_FAULT;
	}
	*pcbActual = cbWrite;
	return NO_ERROR;
}

APIRET DosClose(HFILE hf)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr)
		return ERROR_INVALID_HANDLE;
	s->inUse = false;
	if (!s->replacing) {
		if (s->failed) {
			SysClose(s->os);
			ForgetLastRead();
			return ERROR_READ_FAULT;
		}
		// Kept open and locked until the file is replaced.
		lastRead.handle = s->os;
		return NO_ERROR;
	}
	if (!FinishReplacement(!s->failed))
		return ERROR_WRITE_FAULT;
	return NO_ERROR;
}
