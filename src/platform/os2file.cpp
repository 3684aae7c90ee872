// The four file calls over the system's own (os_files.h).
//
// Reads and writes go through a buffer in the handle, since callers ask for
// one byte or one line at a time and the system should not pay a call for
// each; a handle that wrote reports at its close whether every byte reached
// the disk.
//
// An open that replaces a file for writing with every other open denied does
// not empty the file: the new content is written beside it and put in its
// place at the close, so that a failure or a crash at any instant leaves
// either the old content or the new one. Nobody can tell this from emptying
// the file, since the sharing mode keeps everyone else out meanwhile.
#include "os2file.h"

#include <cstddef>
#include <cstring>

#include "os_files.h"

namespace {

constexpr int kMaxHandles = kOsMaxReplacements;
constexpr std::size_t kBufferSize = 8192;

enum class Use { kRead, kWrite, kReplace };

struct FileSlot {
	bool inUse;
	Use use;
	bool failed; // a write did not reach the file: never report success
	OsHandle os;
	std::size_t fill; // bytes held in buf
	std::size_t next; // reading: next byte of buf to hand out
	unsigned char buf[kBufferSize];
};

FileSlot slots[kMaxHandles];

APIRET ApiretFrom(OsError err)
{
	switch (err) {
	case OsError::kNone:
		return NO_ERROR;
	case OsError::kNotFound:
		return ERROR_FILE_NOT_FOUND;
	case OsError::kAccessDenied:
		return ERROR_ACCESS_DENIED;
	case OsError::kSharing:
		return ERROR_SHARING_VIOLATION;
	case OsError::kDiskFull:
		return ERROR_DISK_FULL;
	case OsError::kTooManyFiles:
		return ERROR_TOO_MANY_OPEN_FILES;
	case OsError::kReadFault:
		return ERROR_READ_FAULT;
	case OsError::kWriteFault:
		return ERROR_WRITE_FAULT;
	case OsError::kOther:
		break;
	}
	return ERROR_OPEN_FAILED;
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

APIRET Flush(FileSlot *s)
{
	if (s->fill == 0)
		return NO_ERROR;
	OsError err = OsWrite(s->os, s->buf, s->fill);
	if (err != OsError::kNone) {
		s->failed = true;
		return ApiretFrom(err);
	}
	s->fill = 0;
	return NO_ERROR;
}

OsSharing SharingOf(ULONG share)
{
	switch (share) {
	case OPEN_SHARE_DENYWRITE:
		return OsSharing::kDenyWrite;
	case OPEN_SHARE_DENYREAD:
		return OsSharing::kDenyRead;
	case OPEN_SHARE_DENYREADWRITE:
		return OsSharing::kDenyReadWrite;
	default:
		return OsSharing::kDenyNone;
	}
}

// Decodes the open flags and mode; false for a combination that makes no
// sense.
bool MakeRequest(const char *path, ULONG flags, ULONG mode, OsOpenRequest *r)
{
	ULONG ifExists = flags & 0x0F;
	ULONG ifNew = flags & 0xF0;
	r->path = path;
	switch (mode & 0x07) {
	case OPEN_ACCESS_READONLY:
		r->access = OsAccess::kRead;
		break;
	case OPEN_ACCESS_WRITEONLY:
		r->access = OsAccess::kWrite;
		break;
	case OPEN_ACCESS_READWRITE:
		r->access = OsAccess::kReadWrite;
		break;
	default:
		return false;
	}
	r->sharing = SharingOf(mode & 0x70);
	r->createIfNew = ifNew == OPEN_ACTION_CREATE_IF_NEW;
	r->failIfExists = ifExists == OPEN_ACTION_FAIL_IF_EXISTS;
	r->emptyIfExists = ifExists == OPEN_ACTION_REPLACE_IF_EXISTS;
	if (ifExists > OPEN_ACTION_REPLACE_IF_EXISTS ||
	    ifNew > OPEN_ACTION_CREATE_IF_NEW)
		return false;
	return !(r->emptyIfExists && r->access == OsAccess::kRead);
}

} // namespace

APIRET DosOpen(const char *pszFileName, HFILE *phf, ULONG *pulAction,
               ULONG cbFile, ULONG ulAttribute, ULONG fsOpenFlags,
               ULONG fsOpenMode, void *peaop2)
{
	OsOpenRequest request{};
	if (pszFileName == nullptr || phf == nullptr || pulAction == nullptr ||
	    cbFile != 0 || ulAttribute != FILE_NORMAL || peaop2 != nullptr ||
	    !MakeRequest(pszFileName, fsOpenFlags, fsOpenMode, &request))
		return ERROR_INVALID_PARAMETER;

	int index = FreeSlot();
	if (index < 0)
		return ERROR_TOO_MANY_OPEN_FILES;
	FileSlot *s = &slots[index];
	s->failed = false;
	s->fill = 0;
	s->next = 0;

	bool created = false;
	OsError err;
	if (request.emptyIfExists && request.createIfNew &&
	    request.access == OsAccess::kWrite &&
	    request.sharing == OsSharing::kDenyReadWrite) {
		s->use = Use::kReplace;
		err = OsBeginReplace(index, pszFileName, &s->os, &created);
	} else {
		s->use = request.access == OsAccess::kRead ? Use::kRead
		                                           : Use::kWrite;
		err = OsOpen(request, &s->os, &created);
	}
	if (err != OsError::kNone)
		return ApiretFrom(err);

	s->inUse = true;
	*phf = static_cast<HFILE>(index + 1);
	if (created)
		*pulAction = FILE_CREATED;
	else
		*pulAction =
		        request.emptyIfExists ? FILE_TRUNCATED : FILE_EXISTED;
	return NO_ERROR;
}

APIRET DosRead(HFILE hf, void *pBuffer, ULONG cbRead, ULONG *pcbActual)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr || s->use != Use::kRead || pcbActual == nullptr)
		return ERROR_INVALID_HANDLE;
	*pcbActual = 0;
	auto *out = static_cast<unsigned char *>(pBuffer);
	while (*pcbActual < cbRead) {
		if (s->next == s->fill) {
			std::size_t got = 0;
			OsError err =
			        OsRead(s->os, s->buf, sizeof s->buf, &got);
			if (err != OsError::kNone)
				return ApiretFrom(err);
			if (got == 0)
				break;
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

APIRET DosWrite(HFILE hf, const void *pBuffer, ULONG cbWrite, ULONG *pcbActual)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr || s->use == Use::kRead || pcbActual == nullptr)
		return ERROR_INVALID_HANDLE;
	*pcbActual = 0;
	if (s->failed)
		return ERROR_WRITE_FAULT;
	const auto *in = static_cast<const unsigned char *>(pBuffer);
	while (*pcbActual < cbWrite) {
		if (s->fill == sizeof s->buf) {
			APIRET rc = Flush(s);
			if (rc != NO_ERROR)
				return rc;
		}
		std::size_t take = sizeof s->buf - s->fill;
		if (take > cbWrite - *pcbActual)
			take = cbWrite - *pcbActual;
		std::memcpy(s->buf + s->fill, in + *pcbActual, take);
		s->fill += take;
		*pcbActual += static_cast<ULONG>(take);
	}
	return NO_ERROR;
}

APIRET DosClose(HFILE hf)
{
	FileSlot *s = SlotOf(hf);
	if (s == nullptr)
		return ERROR_INVALID_HANDLE;
	s->inUse = false;
	if (s->use == Use::kRead) {
		OsClose(s->os);
		return NO_ERROR;
	}
	APIRET rc = s->failed ? ERROR_WRITE_FAULT : Flush(s);
	if (s->use == Use::kReplace) {
		OsError err = OsFinishReplace(static_cast<int>(hf - 1), s->os,
		                              rc == NO_ERROR);
		return rc != NO_ERROR ? rc : ApiretFrom(err);
	}
	if (rc != NO_ERROR) {
		OsClose(s->os);
		return rc;
	}
	return ApiretFrom(OsSyncAndClose(s->os));
}
