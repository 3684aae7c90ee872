/*
 * Implements the Dos file calls on a map of file names to contents, so tests run without a disk.
 * DosOpen ties a new handle to a name, and the other calls look up that handle and work on the
 * named entry. Each call except DosSetFilePtr raises its counter before it tests for a fault, so
 * fault numbers count from 1 and 0 means none. Reset must run between tests because all of this
 * state is global.
 */
#include "fake_dos_calls.h"

namespace fake {

std::map<std::string, std::string> files;
Faults faults;
Calls calls;

namespace {

struct Handle {
	std::string name;
	bool writing = false;
	bool readFailed = false; // every later read fails, and the close
	std::size_t pos = 0;
};

std::map<HFILE, Handle> handles;
// Handles start at 1 and aren't reused before a Reset, so 0 is never a valid one.
HFILE nextHandle = 1;

} // namespace

void Reset()
{
	files.clear();
	faults = Faults{};
	calls = Calls{};
	handles.clear();
	nextHandle = 1;
}

std::size_t Position(HFILE hf)
{
	// at() throws for a handle that is unknown or closed, so misuse fails the test at once.
	return handles.at(hf).pos;
}

} // namespace fake

using namespace fake;

APIRET DosOpen(const char *pszFileName, HFILE *phf, ULONG *pulAction,
               ULONG /*cbFile*/, ULONG /*ulAttribute*/, ULONG fsOpenFlags,
               ULONG fsOpenMode, void * /*peaop2*/)
{
	ForgetFailure();
	int call = ++calls.opens;
	// failOpenFrom 1 with failOpens 2 fails calls 1 and 2; failOpens 0 makes the range empty.
	if (call >= faults.failOpenFrom &&
	    call < faults.failOpenFrom + faults.failOpens) {
		NoteFailure("locked by another process");
		return ERROR_SHARING_VIOLATION;
	}
	std::string name = pszFileName;
	bool exists = files.count(name) != 0;
	if (!exists && !(fsOpenFlags & OPEN_ACTION_CREATE_IF_NEW)) {
		NoteFailure("No such file or directory");
		return ERROR_FILE_NOT_FOUND;
	}
	// The low three bits hold the access mode; the sharing flags lie above them and must not
	// count.
	bool writing = (fsOpenMode & 0x07) != OPEN_ACCESS_READONLY;
	// Content is cleared at the open, and operator[] creates the entry for a new file.
	if (fsOpenFlags & OPEN_ACTION_REPLACE_IF_EXISTS || !exists)
		files[name].clear();
	HFILE hf = nextHandle++;
	handles[hf] = Handle{name, writing, 0};
	*phf = hf;
	*pulAction = exists ? FILE_EXISTED : FILE_CREATED;
	return NO_ERROR;
}

APIRET DosRead(HFILE hf, void *pBuffer, ULONG cbRead, ULONG *pcbActual)
{
	*pcbActual = 0;
	Handle &h = handles.at(hf);
	if (++calls.reads == faults.failReadCall || h.readFailed) {
		NoteFailure("Input/output error");
		h.readFailed = true;
		return ERROR_READ_FAULT;
	}
	const std::string &content = files.at(h.name);
	auto *out = static_cast<char *>(pBuffer);
	// At the end of the file nothing is copied, and the result is NO_ERROR with a count of 0.
	while (*pcbActual < cbRead && h.pos < content.size())
		out[(*pcbActual)++] = content[h.pos++];
	return NO_ERROR;
}

APIRET DosSetFilePtr(HFILE hf, long ib, ULONG method, ULONG *pibActual)
{
	if (method != FILE_BEGIN || ib < 0)
		return ERROR_INVALID_PARAMETER;
	handles.at(hf).pos = static_cast<std::size_t>(ib);
	*pibActual = static_cast<ULONG>(ib);
	return NO_ERROR;
}

APIRET DosWrite(HFILE hf, const void *pBuffer, ULONG cbWrite, ULONG *pcbActual)
{
	*pcbActual = 0;
	int call = ++calls.writes;
	// Recorded in full before any fault applies, so failed and short writes appear here too.
	calls.written.emplace_back(static_cast<const char *>(pBuffer), cbWrite);
	if (call == faults.failWriteCall) {
		NoteFailure("No space left on device");
		return ERROR_DISK_FULL;
	}
	// A short write still returns NO_ERROR; only the count tells the caller that a byte is
	// missing.
	ULONG take = call == faults.shortWriteCall && cbWrite > 0 ? cbWrite - 1
	                                                          : cbWrite;
	files.at(handles.at(hf).name)
	        .append(static_cast<const char *>(pBuffer), take);
	*pcbActual = take;
	return NO_ERROR;
}

APIRET DosClose(HFILE hf)
{
	calls.closes++;
	// A copy, because the entry is erased before its flags are tested. The handle is gone even if
	// the close fails.
	Handle h = handles.at(hf);
	handles.erase(hf);
	// No reason is noted here, since the failed read has done that already.
	if (h.readFailed)
		return ERROR_READ_FAULT;
	if (h.writing && faults.failClose) {
		NoteFailure("No space left on device");
		return ERROR_WRITE_FAULT;
	}
	return NO_ERROR;
}
