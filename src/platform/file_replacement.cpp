#include "file_replacement.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "signal_cleanup.h"

namespace {

// The longest name a directory entry takes, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kMaxBackups = 1000;
constexpr int kTemporaryAttempts = 16;
constexpr std::size_t kRandomBytes = 8;
constexpr std::size_t kCopyChunk = std::size_t{64} * 1024;

enum class Way {
	kCreate,  // the file is missing: a new one takes its name
	kRename,  // a new file is swapped in, the old one kept as backup
	kInPlace, // the file itself is rewritten
};

struct Replacement {
	SysPlace place;
	SysHandle target; // the file, locked; kNoHandle when missing
	SysFacts facts;
	Way way;
	bool withBackup;   // in place: a copy is made first
	SysHandle scratch; // the new file, or in place the backup copy
	char scratchName[kSysNameRoom];
	std::size_t size;
	unsigned char content[kMaxReplacementBytes];
};

Replacement replacements[kMaxReplacements];
// In place without a backup, the old content waits here.
unsigned char oldContent[kMaxReplacementBytes];
unsigned char chunk[kCopyChunk];

// Cuts name back to at most `room` bytes, never inside a character.
std::size_t FittingLength(const char *name, std::size_t room)
{
	std::size_t len = std::strlen(name);
	if (len <= room)
		return len;
	len = room;
	while (len > 0 &&
	       (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80)
		len--;
	return len;
}

// base + suffix, base shortened so that the whole fits a directory entry.
void NameBeside(const char *base, const char *suffix, char (&out)[kSysNameRoom])
{
	static_assert(kSysNameRoom > kMaxNameBytes);
	std::size_t tail = std::strlen(suffix);
	std::size_t len = FittingLength(base, kMaxNameBytes - tail);
	std::memcpy(out, base, len);
	std::memcpy(out + len, suffix, tail + 1);
}

void BackupName(const char *base, int n, char (&out)[kSysNameRoom])
{
	char suffix[16] = ".bak";
	if (n > 0) {
		char *p = suffix + 4;
		*p++ = '.';
		auto [end, ec] =
		        std::to_chars(p, suffix + sizeof suffix - 1, n);
		*end = '\0';
		(void)ec; // a small number always fits
	}
	NameBeside(base, suffix, out);
}

// A new file beside the target, named after it so that one left behind by
// a killed run is easy to recognise, with a random part nobody can guess.
bool CreateTemporary(Replacement *r)
{
	static const char kHex[] = "0123456789abcdef";
	static const char kHead[] = ".HOARDIX_UPD-";
	for (int attempt = 0; attempt < kTemporaryAttempts; attempt++) {
		unsigned char random[kRandomBytes];
		if (SysRandom(random, sizeof random) != SysResult::kOk)
			return false;
		char suffix[sizeof kHead + 2 * kRandomBytes + 4] = {};
		std::memcpy(suffix, kHead, sizeof kHead - 1);
		char *p = suffix + sizeof kHead - 1;
		for (unsigned char b : random) {
			*p++ = kHex[b >> 4];
			*p++ = kHex[b & 0x0F];
		}
		std::memcpy(p, ".tmp", 4);
		NameBeside(r->place.name, suffix, r->scratchName);
		// Signal: no instant where the file exists unregistered.
		HoldSignals();
		SysResult res =
		        SysCreateBeside(r->place, r->scratchName, &r->scratch);
		if (res == SysResult::kOk)
			RemoveOnSignal(static_cast<int>(r - replacements),
			               r->place.dir, r->scratchName);
		ReleaseSignals();
		if (res == SysResult::kOk)
			return true;
		if (res != SysResult::kExists) {
			NoteFailureContext("cannot create a file beside it");
			return false;
		}
	}
	NoteFailure("no free temporary name");
	return false;
}

// Closes the scratch file and removes it.
void DropScratch(Replacement *r)
{
	if (r->scratch != kNoHandle)
		SysClose(r->scratch);
	r->scratch = kNoHandle;
	if (r->scratchName[0] != '\0')
		SysRemove(r->place, r->scratchName);
	r->scratchName[0] = '\0';
	// Signal: removed or kept by now, no longer a signal's to remove.
	KeepOnSignal(static_cast<int>(r - replacements));
}

// Lets go of everything; the scratch file is removed unless kept.
void End(Replacement *r, bool keepScratch)
{
	if (keepScratch) {
		if (r->scratch != kNoHandle)
			SysClose(r->scratch);
		r->scratch = kNoHandle;
		r->scratchName[0] = '\0';
	}
	DropScratch(r);
	if (r->target != kNoHandle)
		SysClose(r->target);
	r->target = kNoHandle;
	SysLeave(&r->place);
}

// The way is decided from facts about the file and its directory: a new
// file takes the old one's place unless other links would keep seeing the
// old content, the file is a mount of its own, or the system does not let
// this process give a new file everything the old one had (tried on the
// new file itself, as nothing else tells it).
bool Decide(Replacement *r)
{
	SysResult takes = SysDirectoryTakesNewFiles(r->place);
	if (takes == SysResult::kFailed)
		return false;
	if (takes == SysResult::kCannot) {
		r->way = Way::kInPlace;
		r->withBackup = false;
		if (r->facts.id.size > sizeof oldContent) {
			NoteFailure(
			        "too large to rewrite in place without a "
			        "backup, and no file can be created beside it");
			return false;
		}
		return true;
	}
	r->way = Way::kInPlace;
	r->withBackup = true;
	if (r->facts.links > 1 || r->facts.mountedOn)
		return true;
	if (!CreateTemporary(r))
		return false;
	switch (SysCarryMetadata(r->target, r->scratch)) {
	case SysResult::kOk:
		r->way = Way::kRename;
		return true;
	case SysResult::kCannot:
		DropScratch(r);
		return true;
	default:
		return false;
	}
}

bool WriteAll(SysHandle h, const unsigned char *data, std::size_t size)
{
	return SysWriteAt(h, 0, data, size) == SysResult::kOk;
}

bool PutInPlaceOfMissing(Replacement *r)
{
	if (!WriteAll(r->scratch, r->content, r->size) ||
	    SysSync(r->scratch) != SysResult::kOk)
		return false;
	HoldSignals(); // Signal: the commit; held until the run ends
	return SysSwapIn(r->place, r->scratchName, nullptr, &r->target) ==
	       SysResult::kOk;
}

// After the exchange the old file holds the temporary name; it moves to the
// first free backup name. The conversion stands whatever happens here: a
// run killed before the move leaves the old content under the temporary
// name, and a failed move leaves it there too.
void KeepExchangedAsBackup(Replacement *r)
{
	for (int n = 0; n < kMaxBackups; n++) {
		char backup[kSysNameRoom];
		BackupName(r->place.name, n, backup);
		if (SysRenameBeside(r->place, r->scratchName, backup) !=
		    SysResult::kExists)
			return;
	}
}

// The new file swaps names with the old one in one step where the file
// system can; elsewhere the old one is linked as backup first. Either way
// the old content has a name of its own at every instant, never a second
// name of the file.
bool SwapWithBackup(Replacement *r)
{
	if (!WriteAll(r->scratch, r->content, r->size) ||
	    SysSync(r->scratch) != SysResult::kOk)
		return false;
	HoldSignals(); // Signal: the commit; held until the run ends
	switch (SysExchange(r->place, r->scratchName)) {
	case SysResult::kOk:
		KeepExchangedAsBackup(r);
		r->scratchName[0] = '\0'; // it holds the old content now
		return true;
	case SysResult::kUnsupported:
		break;
	default:
		return false;
	}
	for (int n = 0; n < kMaxBackups; n++) {
		char backup[kSysNameRoom];
		BackupName(r->place.name, n, backup);
		SysResult res =
		        SysSwapIn(r->place, r->scratchName, backup, &r->target);
		if (res == SysResult::kOk)
			return true;
		if (res != SysResult::kExists)
			return false;
	}
	NoteFailure("no free backup name");
	return false;
}

// Copies size bytes at the start of `from` over the start of `to`.
bool CopyContent(SysHandle from, SysHandle to, std::uint64_t size)
{
	for (std::uint64_t at = 0; at < size;) {
		std::size_t want = size - at < sizeof chunk
		                           ? static_cast<std::size_t>(size - at)
		                           : sizeof chunk;
		std::size_t got = 0;
		if (SysReadAt(from, at, chunk, want, &got) != SysResult::kOk)
			return false;
		if (got == 0) {
			NoteFailure("the backup copy ended early");
			return false;
		}
		if (SysWriteAt(to, at, chunk, got) != SysResult::kOk)
			return false;
		at += got;
	}
	return true;
}

// The old content, back where it was.
bool Restore(Replacement *r)
{
	std::uint64_t size = r->facts.id.size;
	bool ok = r->withBackup ? CopyContent(r->scratch, r->target, size)
	                        : SysWriteAt(r->target, 0, oldContent,
	                                     static_cast<std::size_t>(size)) ==
	                                  SysResult::kOk;
	return ok && SysSetLength(r->target, size) == SysResult::kOk &&
	       SysSync(r->target) == SysResult::kOk;
}

bool KeepOldContent(Replacement *r)
{
	if (!r->withBackup) {
		std::size_t got = 0;
		auto size = static_cast<std::size_t>(r->facts.id.size);
		if (SysReadAt(r->target, 0, oldContent, size, &got) !=
		    SysResult::kOk)
			return false;
		if (got != size) {
			NoteFailure("the file ended early");
			return false;
		}
		return true;
	}
	for (int n = 0; n < kMaxBackups; n++) {
		BackupName(r->place.name, n, r->scratchName);
		// Signal: a whole copy, registered before a signal can act.
		HoldSignals();
		SysResult res = SysCopyToBackup(r->place, r->target,
		                                r->scratchName, &r->scratch);
		if (res == SysResult::kOk)
			RemoveOnSignal(static_cast<int>(r - replacements),
			               r->place.dir, r->scratchName);
		ReleaseSignals();
		if (res == SysResult::kOk)
			return true;
		r->scratchName[0] = '\0';
		if (res != SysResult::kExists) {
			NoteFailureContext("cannot keep a backup copy");
			return false;
		}
	}
	NoteFailure("no free backup name");
	return false;
}

// Before the first byte changes, the old content is safe and the new one
// has its room; after it, any failure puts the old content back. Only when
// that fails too is the backup left to hold the old content.
bool RewriteInPlace(Replacement *r, bool *keepBackup)
{
	*keepBackup = false;
	if (!KeepOldContent(r))
		return false;
	if (SysReserve(r->target, r->size) == SysResult::kFailed)
		return false;
	HoldSignals(); // Signal: old or new content only; held until the end
	if (WriteAll(r->target, r->content, r->size) &&
	    SysSetLength(r->target, r->size) == SysResult::kOk &&
	    SysSync(r->target) == SysResult::kOk) {
		*keepBackup = true;
		return true;
	}
	if (!Restore(r)) {
		*keepBackup = r->withBackup;
		if (r->withBackup)
			NoteKeptIn(r->scratchName);
	}
	return false;
}

// Whether two states of a file are the same.
bool SameState(const SysIdentity &a, const SysIdentity &b)
{
	return a.volume == b.volume && a.file == b.file && a.size == b.size &&
	       a.changed[0] == b.changed[0] && a.changed[1] == b.changed[1];
}

} // namespace

bool BeginReplacement(int slot, const char *path, const SysIdentity *seen)
{
	Replacement *r = &replacements[slot];
	r->target = kNoHandle;
	r->scratch = kNoHandle;
	r->scratchName[0] = '\0';
	r->size = 0;
	switch (SysOpenTarget(path, &r->place, &r->target, &r->facts)) {
	case SysResult::kOk:
		break;
	case SysResult::kNotFound:
		// Read, then removed or moved away: that was someone's
		// decision, and a file made now would undo it.
		if (seen != nullptr) {
			ForgetFailure();
			NoteFailure("removed by another program while it was "
			            "converted");
			End(r, false);
			return false;
		}
		// Nothing to lose: the content will be new.
		ForgetFailure();
		r->way = Way::kCreate;
		if (CreateTemporary(r) &&
		    SysCarryMetadata(kNoHandle, r->scratch) == SysResult::kOk)
			return true;
		End(r, false);
		return false;
	default:
		return false;
	}
	if (seen != nullptr && !SameState(*seen, r->facts.id)) {
		NoteFailure(
		        "changed by another program while it was converted");
		End(r, false);
		return false;
	}
	if (!Decide(r)) {
		End(r, false);
		return false;
	}
	return true;
}

bool AddToReplacement(int slot, const void *data, std::size_t size)
{
	Replacement *r = &replacements[slot];
	if (size > sizeof r->content - r->size) {
		NoteFailure("the new content is too long");
		return false;
	}
	std::memcpy(r->content + r->size, data, size);
	r->size += size;
	return true;
}

bool FinishReplacement(int slot, bool keep)
{
	Replacement *r = &replacements[slot];
	bool ok = false;
	bool keepBackup = false;
	if (keep) {
		switch (r->way) {
		case Way::kCreate:
			ok = PutInPlaceOfMissing(r);
			break;
		case Way::kRename:
			ok = SwapWithBackup(r);
			break;
		case Way::kInPlace:
			ok = RewriteInPlace(r, &keepBackup);
			break;
		}
	}
	if (ok && r->way != Way::kInPlace) {
		// The new file now has the old one's name.
		r->scratchName[0] = '\0';
	}
	End(r, keepBackup);
	return ok;
}
