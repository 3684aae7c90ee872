#include "file_replacement.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "signal_cleanup.h"

namespace {

constexpr int kMaxBackups = 1000;
constexpr int kTemporaryAttempts = 16;
constexpr std::size_t kRandomBytes = 8;
constexpr std::size_t kCopyChunk = std::size_t{64} * 1024;
// Room for a reason kept while the next step may note its own.
constexpr std::size_t kReasonRoom = 1024;

const char kChanged[] = "changed by another program while it was converted";
const char kTooLargeInPlace[] = "too large to rewrite in place: its old "
                                "content cannot be held to be put back";
const char kChangedAfter[] = "changed by another program, or not kept by the "
                             "file system, after it was written";

enum class Way {
	kRename,  // a new file takes the name; the old one keeps a backup name
	kInPlace, // the file itself is rewritten
};

// Each name the replacement makes has a slot of its own with the signal
// handler, which removes it when a signal stops the run before the commit.
enum NameSlot { kFreshSlot, kCopySlot, kLinkSlot, kSlotsEach };
static_assert(kSignalSlots >= kSlotsEach);

// A file this run creates beside the target, or a name it gives one. Each
// name lives once: made and armed with the signal handler in one hold
// (Own), then either removed (Unmake) or left to stay (Disown).
struct NewFile {
	SysHandle handle;
	int slot;                // the handler's slot for its name
	char name[kSysNameRoom]; // "" while it has none this run must remove
};

struct Replacement {
	SysPlace place;
	SysHandle target;   // the file, locked
	SysHandle writable; // in place: the file, open for writing
	SysFacts facts;
	const SeenFile *seen; // what was read of it, or nullptr
	Way way;
	bool withBackup;          // in place: a copy is kept first
	bool unnamedBackupOnly;   // the directory takes no rename
	NewFile fresh;            // the new content
	NewFile copy;             // in place: the backup copy
	NewFile link;             // a second link as the backup (no handle)
	NewFile *backup;          // copy or link, once it has a backup name
	bool backupFound;         // a killed run's backup link is there
	char found[kSysNameRoom]; // its name
	char kept[kSysNameRoom];  // the backup that stays after a success
	SysHandle spare[2];       // descriptors held for the read-back
	std::size_t size;
	unsigned char content[kMaxReplacementBytes];
};

Replacement replacement;

// The backup name this run made, or "".
const char *MadeBackup(const Replacement *r)
{
	return r->backup != nullptr ? r->backup->name : "";
}
// The old content as read through the locked handle, which never writes:
// what a restore puts back and what the backup is proven to hold.
unsigned char oldContent[kMaxReplacementBytes];
unsigned char chunk[kCopyChunk];

// How many bytes the UTF-8 character that begins with c takes; 0 when no
// character begins so.
std::size_t Utf8Length(unsigned char c)
{
	if (c < 0x80)
		return 1;
	if (c >= 0xC2 && c <= 0xDF)
		return 2;
	if (c >= 0xE0 && c <= 0xEF)
		return 3;
	if (c >= 0xF0 && c <= 0xF4)
		return 4;
	return 0;
}

// Whether the text is well-formed UTF-8.
bool IsUtf8(const unsigned char *p, std::size_t len)
{
	for (std::size_t i = 0; i < len;) {
		std::size_t n = Utf8Length(p[i]);
		if (n == 0 || len - i < n)
			return false;
		for (std::size_t k = 1; k < n; k++)
			if ((p[i + k] & 0xC0) != 0x80)
				return false;
		i += n;
	}
	return true;
}

// How many bytes of name fit in `room` units, never cutting a character of
// a name that is UTF-8; a name that is not is cut by bytes.
std::size_t FittingLength(const char *name, std::size_t room)
{
	std::size_t len = std::strlen(name);
	if (SysNameUnits(name, len) <= room)
		return len;
	bool utf8 = IsUtf8(reinterpret_cast<const unsigned char *>(name), len);
	while (len > 0 && SysNameUnits(name, len) > room)
		len--;
	while (utf8 && len > 0 &&
	       (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80)
		len--;
	return len;
}

// base + suffix, base shortened so that the whole fits a directory entry.
void NameBeside(const char *base, const char *suffix, char (&out)[kSysNameRoom])
{
	std::size_t tail = std::strlen(suffix);
	std::size_t len = FittingLength(
	        base, kSysMaxNameUnits - SysNameUnits(suffix, tail));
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

// Whether a backup name is the file's own: a name of the longest length
// that ends in the suffix is its own backup name once cut. Letters are
// compared without case, as a system that ignores it (Windows) would; a
// name passed over is only one candidate fewer.
bool IsOwnName(const Replacement *r, const char *name)
{
	const char *own = r->place.name;
	for (;; own++, name++) {
		auto a = static_cast<unsigned char>(*own);
		auto b = static_cast<unsigned char>(*name);
		if (a >= 'A' && a <= 'Z')
			a = static_cast<unsigned char>(a - 'A' + 'a');
		if (b >= 'A' && b <= 'Z')
			b = static_cast<unsigned char>(b - 'A' + 'a');
		if (a != b)
			return false;
		if (a == '\0')
			return true;
	}
}

// A name beside the target, named after it so that one left behind by a
// killed run is easy to recognise, with a random part nobody can guess.
bool TemporaryName(const char *base, char (&out)[kSysNameRoom])
{
	static const char kHex[] = "0123456789abcdef";
	static const char kHead[] = ".HOARDIX_UPD-";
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
	NameBeside(base, suffix, out);
	return true;
}

// The name f has been given: armed, so that a signal removes it. Called
// in the hold of the step that made the name.
void Own(const SysPlace &place, NewFile *f, const char *name)
{
	std::memmove(f->name, name, std::strlen(name) + 1);
	ArmRemoval(f->slot, place.dir, f->name);
}

// The name of f stays, or is no longer this run's to remove (it names the
// file now, or what another program put there): disarmed, and forgotten.
void Disown(NewFile *f)
{
	DisarmRemoval(f->slot);
	f->name[0] = '\0';
}

// Removes a name this run made, in one hold: a signal meanwhile waits, and
// never finds the name disarmed but still there, nor armed once another
// program may have taken it. A name that cannot be removed is said to be
// left behind, after the reason of the failure it follows.
void Unmake(const SysPlace &place, NewFile *f)
{
	if (f->name[0] == '\0')
		return;
	HoldSignals();
	DisarmRemoval(f->slot);
	if (SysRemove(place, f->name) != SysResult::kOk)
		NoteLeftBehind(f->name, LastStepReason());
	f->name[0] = '\0';
	ReleaseSignals();
}

// Creates a new file beside the target: unnamed until it is complete where
// the system makes one, for whatever reason it does not under a temporary
// name. kUnsupported: only an unnamed one was wanted, and the system
// makes none.
SysResult CreateNew(const SysPlace &place, bool unnamedOnly, NewFile *f)
{
	if (SysCreateUnnamed(place, &f->handle) == SysResult::kOk) {
		f->name[0] = '\0';
		return SysResult::kOk;
	}
	if (unnamedOnly)
		return SysResult::kUnsupported;
	for (int attempt = 0; attempt < kTemporaryAttempts; attempt++) {
		char name[kSysNameRoom];
		if (!TemporaryName(place.name, name))
			return SysResult::kFailed;
		// No instant with the file on disk and unknown to the handler.
		HoldSignals();
		SysResult res = SysCreateNamed(place, name, &f->handle);
		if (res == SysResult::kOk)
			Own(place, f, name);
		ReleaseSignals();
		if (res != SysResult::kExists) {
			if (res == SysResult::kFailed)
				NoteFailureContext(
				        "cannot create a file beside it");
			return res;
		}
	}
	NoteFailure("no free temporary name");
	return SysResult::kFailed;
}

// Gives a complete new file the name `want`: kExists when it is taken.
SysResult NameNew(const SysPlace &place, NewFile *f, const char *want)
{
	HoldSignals();
	SysResult res = SysNameNew(place, f->handle, f->name, want);
	// Renamed, the name it had is gone: the slot moves to the new one.
	if (res == SysResult::kOk)
		Own(place, f, want);
	ReleaseSignals();
	return res;
}

// A complete new file gets a temporary name, where it has none yet.
bool NameTemporary(const SysPlace &place, NewFile *f)
{
	if (f->name[0] != '\0')
		return true;
	for (int attempt = 0; attempt < kTemporaryAttempts; attempt++) {
		char name[kSysNameRoom];
		if (!TemporaryName(place.name, name))
			return false;
		SysResult res = NameNew(place, f, name);
		if (res != SysResult::kExists)
			return res == SysResult::kOk;
	}
	NoteFailure("no free temporary name");
	return false;
}

// A complete copy takes the first free backup name.
bool NameBackup(Replacement *r, NewFile *f)
{
	for (int n = 0; n < kMaxBackups; n++) {
		char want[kSysNameRoom];
		BackupName(r->place.name, n, want);
		if (IsOwnName(r, want))
			continue;
		SysResult res = NameNew(r->place, f, want);
		if (res == SysResult::kOk) {
			r->backup = f;
			return true;
		}
		if (res != SysResult::kExists)
			return false;
	}
	NoteFailure("no free backup name");
	return false;
}

// The backup this run made stays: nothing removes it at the end.
void BackupStays(Replacement *r)
{
	const char *stays = MadeBackup(r)[0] != '\0' ? MadeBackup(r) : r->found;
	std::memmove(r->kept, stays, std::strlen(stays) + 1);
	if (r->backup != nullptr)
		Disown(r->backup);
	r->backup = nullptr;
}

SysResult ReadOld(Replacement *r);

// The old content is read first, before any other handle of the file is
// open: some file systems (FAT through FUSE) then show the first one
// zeros.
bool OldContentRead(Replacement *r)
{
	SysResult res = ReadOld(r);
	if (res == SysResult::kChanged)
		NoteFailure(kChanged);
	return res == SysResult::kOk;
}

// The read-back after the write needs handles of its own: they are held
// from before anything changes, so that a process short of them fails
// while nothing has.
bool HoldSpares(Replacement *r)
{
	for (SysHandle &h : r->spare)
		if (SysReserveHandle(r->place, &h) != SysResult::kOk) {
			h = kNoHandle;
			return false;
		}
	return true;
}

void ReleaseSpares(Replacement *r)
{
	for (SysHandle &h : r->spare) {
		if (h != kNoHandle)
			SysClose(h);
		h = kNoHandle;
	}
}

void CloseNew(NewFile *f)
{
	if (f->handle != kNoHandle)
		SysClose(f->handle);
	f->handle = kNoHandle;
}

// Lets go of everything. Before the commit, or on any failure, what this
// run made beside the file goes; `keepBackup` keeps the backup that holds
// the only complete old content.
void LetGo(Replacement *r, bool keepBackup)
{
	ReleaseSpares(r);
	CloseNew(&r->fresh);
	CloseNew(&r->copy);
	Unmake(r->place, &r->fresh);
	if (!keepBackup) {
		Unmake(r->place, &r->copy);
		Unmake(r->place, &r->link);
	}
	BackupStays(r);
	if (r->writable != kNoHandle)
		SysClose(r->writable);
	r->writable = kNoHandle;
	if (r->target != kNoHandle)
		SysClose(r->target);
	r->target = kNoHandle;
	SysLeave(&r->place);
}

bool WriteAll(SysHandle h, const unsigned char *data, std::size_t size)
{
	return SysWriteAt(h, 0, data, size) == SysResult::kOk;
}

// Cuts the file to size bytes where it is longer. A file shorter than what
// was written into it is never extended: another program cut it, and the
// read-back tells.
bool ShortenTo(SysHandle h, std::uint64_t size)
{
	std::uint64_t now = 0;
	if (SysSize(h, &now) != SysResult::kOk)
		return false;
	return now <= size || SysSetLength(h, size) == SysResult::kOk;
}

bool HeldWhole(const Replacement *r);
SysResult HoldsExactly(const SysPlace &place, const char *name,
                       const unsigned char *bytes, std::size_t size);

// Whether `name` beside place holds what was read: the whole old content,
// as read through the lock, where it is held; else the bytes the
// conversion read and the same length. Read through a fresh open, since
// the locked handle would show a network client's cached pages, or a file
// that the name no longer leads to. Time stamps are too coarse on many
// file systems to tell.
SysResult SameBytes(const Replacement *r, const char *name)
{
	const SeenFile *seen = r->seen;
	if (seen == nullptr)
		return SysResult::kOk;
	if (HeldWhole(r))
		return HoldsExactly(r->place, name, oldContent,
		                    static_cast<std::size_t>(r->facts.id.size));
	SysHandle h = kNoHandle;
	SysResult res = SysOpenFresh(r->place, name, &h);
	if (res == SysResult::kNotFound)
		return SysResult::kChanged;
	if (res != SysResult::kOk)
		return res;
	std::uint64_t length = 0;
	if (SysSize(h, &length) != SysResult::kOk)
		res = SysResult::kFailed;
	else if (length != seen->id.size)
		res = SysResult::kChanged;
	for (std::size_t at = 0; res == SysResult::kOk && at < seen->size;) {
		std::size_t want = seen->size - at < sizeof chunk
		                           ? seen->size - at
		                           : sizeof chunk;
		std::size_t got = 0;
		if (SysReadAt(h, at, chunk, want, &got) != SysResult::kOk)
			res = SysResult::kFailed;
		else if (got != want ||
		         std::memcmp(chunk, seen->content + at, got) != 0)
			res = SysResult::kChanged;
		at += got;
	}
	SysClose(h);
	return res;
}

// Whether the file open as h holds exactly `size` bytes equal to `bytes`:
// kChanged when it holds anything else; kFailed, noted, when that cannot
// be told.
SysResult SameAs(SysHandle h, const unsigned char *bytes, std::size_t size)
{
	// One byte past the end is asked for too: a longer file differs. A
	// read comes short only at the end of the file.
	for (std::size_t at = 0;;) {
		std::size_t want =
		        size - at < sizeof chunk ? size - at + 1 : sizeof chunk;
		std::size_t got = 0;
		if (SysReadAt(h, at, chunk, want, &got) != SysResult::kOk)
			return SysResult::kFailed;
		if (got > size - at || std::memcmp(chunk, bytes + at, got) != 0)
			return SysResult::kChanged;
		at += got;
		if (got < want)
			return at == size ? SysResult::kOk
			                  : SysResult::kChanged;
	}
}

// As SameAs, with the bytes read in one last step, nothing after it: the
// length is asked first. `size` fits chunk.
SysResult SameUpToNow(SysHandle h, const unsigned char *bytes, std::size_t size)
{
	std::size_t got = 0;
	if (SysReadAt(h, size, chunk, 1, &got) != SysResult::kOk)
		return SysResult::kFailed;
	if (got != 0)
		return SysResult::kChanged;
	if (SysReadAt(h, 0, chunk, size, &got) != SysResult::kOk)
		return SysResult::kFailed;
	return got == size && std::memcmp(chunk, bytes, size) == 0
	               ? SysResult::kOk
	               : SysResult::kChanged;
}

// Opens `name` beside place afresh; kChanged when the name leads nowhere.
SysResult OpenFresh(const SysPlace &place, const char *name, SysHandle *h)
{
	SysResult res = SysOpenFresh(place, name, h);
	return res == SysResult::kNotFound ? SysResult::kChanged : res;
}

// Whether `name` beside place holds exactly `size` bytes equal to `bytes`,
// read through a fresh open: kChanged when it holds anything else or
// nothing; kFailed, noted, when that cannot be told. What proves a result
// must not come from a handle that wrote or from a client's cache.
SysResult HoldsExactly(const SysPlace &place, const char *name,
                       const unsigned char *bytes, std::size_t size)
{
	SysHandle h = kNoHandle;
	SysResult res = OpenFresh(place, name, &h);
	if (res != SysResult::kOk)
		return res;
	res = SameAs(h, bytes, size);
	SysClose(h);
	return res;
}

// Whether the old content fits in memory, to be put back, copied and
// compared with.
bool HeldWhole(const Replacement *r)
{
	return r->facts.id.size <= sizeof oldContent;
}

// The old content, read whole through the locked handle before anything is
// written: it must be what the conversion read.
SysResult ReadOld(Replacement *r)
{
	if (!HeldWhole(r)) {
		// Replaced by a new file, the old one is never written: its
		// backup is that very file, proven by its identity.
		if (r->way == Way::kRename)
			return SysResult::kOk;
		NoteFailure(kTooLargeInPlace);
		return SysResult::kFailed;
	}
	auto size = static_cast<std::size_t>(r->facts.id.size);
	std::size_t got = 0;
	if (SysReadAt(r->target, 0, oldContent, size, &got) != SysResult::kOk)
		return SysResult::kFailed;
	const SeenFile *seen = r->seen;
	if (got != size ||
	    (seen != nullptr &&
	     (seen->size > size ||
	      std::memcmp(seen->content, oldContent, seen->size) != 0)))
		return SysResult::kChanged;
	return SysResult::kOk;
}

// The checks of the commit: `name` leads to the locked file, and (with
// bytes) it holds what was read, at the length it had. kChanged when it
// does not; kFailed, noted, when that cannot be told.
SysResult Recheck(const Replacement *r, const char *name, bool bytes)
{
	SysIdentity now{};
	SysResult res = SysIdentify(r->place, name, &now);
	const SysIdentity &was = r->facts.id;
	if (res == SysResult::kNotFound ||
	    (res == SysResult::kOk &&
	     (now.volume != was.volume || now.file != was.file ||
	      (r->seen != nullptr && now.size != r->seen->id.size))))
		return SysResult::kChanged;
	if (res == SysResult::kOk && bytes)
		res = SameBytes(r, name);
	return res;
}

// Whether a check found nothing; a change found is noted as the cause.
bool Passed(SysResult res)
{
	if (res == SysResult::kChanged)
		NoteFailure(kChanged);
	return res == SysResult::kOk;
}

// A run killed between giving the old content its backup name and the
// commit leaves the file with a second link under a backup name. That link
// is the backup already: the file is replaced as usual, not rewritten in
// place through both names.
SysResult FindOwnBackup(Replacement *r)
{
	r->backupFound = false;
	r->found[0] = '\0';
	if (r->facts.links != 2)
		return SysResult::kOk;
	for (int n = 0; n < kMaxBackups; n++) {
		char name[kSysNameRoom];
		BackupName(r->place.name, n, name);
		if (IsOwnName(r, name))
			continue;
		SysIdentity id{};
		SysResult res = SysIdentify(r->place, name, &id);
		if (res == SysResult::kNotFound)
			return SysResult::kOk;
		if (res != SysResult::kOk)
			return res;
		if (id.volume == r->facts.id.volume &&
		    id.file == r->facts.id.file) {
			r->backupFound = true;
			std::memcpy(r->found, name, sizeof name);
			return res;
		}
	}
	return SysResult::kOk;
}

// The way is decided from facts about the file and its directory.
bool Decide(Replacement *r)
{
	const SysDirectoryFacts &dir = r->facts.dir;
	r->withBackup = true;
	r->unnamedBackupOnly = false;
	if (dir.immutable) {
		NoteFailure("its directory is immutable: no backup can be "
		            "kept beside it");
		return false;
	}
	if (!dir.takesNewFiles) {
		r->way = Way::kInPlace;
		r->withBackup = false;
		return true;
	}
	if (dir.appendOnly) {
		// New names only: an unnamed backup copy takes its name once
		// it is complete; a named one could never be renamed.
		r->way = Way::kInPlace;
		r->unnamedBackupOnly = true;
		return true;
	}
	if (FindOwnBackup(r) != SysResult::kOk)
		return false;
	bool otherLinks = r->facts.links > (r->backupFound ? 2 : 1);
	bool keepFile = otherLinks || r->facts.mountedOn;
	r->way = keepFile ? Way::kInPlace : Way::kRename;
	return true;
}

// Whether giving a new file the old one's owner and group could name a
// stranger: ids this process cannot name stand, outside its user
// namespace, for whoever has them there.
bool Strangers(const SysOwnerFacts &owner)
{
	return !owner.ownerKnown || !owner.groupKnown;
}

// The new content, complete, with the old file's metadata (set after the
// content: a write takes set-id bits and capabilities away) and on disk,
// still without the file's name. kCannot: the metadata cannot be given.
SysResult PrepareFresh(Replacement *r)
{
	SysResult res = CreateNew(r->place, false, &r->fresh);
	if (res != SysResult::kOk)
		return res;
	if (!WriteAll(r->fresh.handle, r->content, r->size))
		return SysResult::kFailed;
	SysOwnerFacts owner{};
	res = SysOwnerOf(r->target, r->fresh.handle, &owner);
	if (res == SysResult::kOk)
		res = Strangers(owner)
		              ? SysResult::kCannot
		              : SysCarryMetadata(r->target, r->fresh.handle,
		                                 owner);
	if (res != SysResult::kOk)
		return res;
	if (SysSync(r->fresh.handle) != SysResult::kOk ||
	    !NameTemporary(r->place, &r->fresh))
		return SysResult::kFailed;
	return SysResult::kOk;
}

// A backup copy is never wider than the file: it takes the file's owner,
// group, permissions and access control list where it can; else only its
// owner may use it, and its group too where the copy can be given the
// file's group and no access list gives the group bits a wider sense.
bool ProtectCopy(SysHandle from, SysHandle to)
{
	SysOwnerFacts owner{};
	SysResult res = SysOwnerOf(from, to, &owner);
	if (res == SysResult::kOk)
		res = Strangers(owner) ? SysResult::kCannot
		                       : SysCarryToCopy(from, to, owner);
	if (res != SysResult::kCannot)
		return res == SysResult::kOk;
	bool listed = false;
	if (SysHasAccessList(from, &listed) != SysResult::kOk)
		return false;
	bool group = false;
	if (!listed && owner.groupKnown) {
		res = SysGiveGroup(to, owner);
		if (res == SysResult::kFailed)
			return false;
		group = res == SysResult::kOk;
	}
	return SysNarrowCopy(from, to, owner, group) == SysResult::kOk;
}

// A complete copy of the old content under the first free backup name,
// on disk, never wider than the file. Where the directory takes no rename,
// only a copy that has no name until then will do.
bool CopyBackup(Replacement *r)
{
	SysResult res = CreateNew(r->place, r->unnamedBackupOnly, &r->copy);
	if (res == SysResult::kUnsupported) {
		NoteFailure("its directory takes no rename, and this file "
		            "system cannot keep a backup there");
		return false;
	}
	if (res != SysResult::kOk)
		return false;
	if (!HeldWhole(r)) {
		NoteFailure("too large to copy as a backup where the file "
		            "cannot have another link");
		return false;
	}
	if (!WriteAll(r->copy.handle, oldContent,
	              static_cast<std::size_t>(r->facts.id.size)) ||
	    !ProtectCopy(r->target, r->copy.handle) ||
	    SysSync(r->copy.handle) != SysResult::kOk)
		return false;
	if (!NameBackup(r, &r->copy)) {
		NoteFailureContext("cannot keep a backup copy");
		return false;
	}
	return true;
}

// A link made through the file's name leads to whatever had the name then:
// unless that is the locked file, the link goes again (kChanged).
SysResult LinkedTheFile(Replacement *r, const char *name)
{
	SysIdentity id{};
	SysResult res = SysIdentify(r->place, name, &id);
	if (res == SysResult::kNotFound ||
	    (res == SysResult::kOk &&
	     (id.volume != r->facts.id.volume || id.file != r->facts.id.file)))
		res = SysResult::kChanged;
	// The cause first: a failed removal is said after it.
	if (res == SysResult::kChanged)
		NoteFailure(kChanged);
	if (res != SysResult::kOk)
		Unmake(r->place, &r->link);
	return res;
}

// The old content gets its backup name before the new content takes the
// file's: a second link of the file itself, or where the file system has
// none, a complete copy.
bool MakeBackup(Replacement *r)
{
	if (r->backupFound)
		return true;
	for (int n = 0; n < kMaxBackups; n++) {
		char want[kSysNameRoom];
		BackupName(r->place.name, n, want);
		if (IsOwnName(r, want))
			continue;
		bool byName = false;
		HoldSignals();
		SysResult res = SysLinkAs(r->place, r->target, want, &byName);
		if (res == SysResult::kOk)
			Own(r->place, &r->link, want);
		ReleaseSignals();
		if (res == SysResult::kOk && byName)
			res = LinkedTheFile(r, want);
		if (res == SysResult::kOk) {
			r->backup = &r->link;
			return true;
		}
		// No second link for this file here: a complete copy will do.
		if (res == SysResult::kUnsupported || res == SysResult::kCannot)
			return CopyBackup(r);
		if (res == SysResult::kChanged)
			NoteFailure(kChanged);
		if (res != SysResult::kExists)
			return false;
	}
	NoteFailure("no free backup name");
	return false;
}

// After the commit: the temporary name goes, and the names are made
// durable. The conversion stands whatever happens here, and what fails is
// said.
void AfterCommit(Replacement *r, bool exchanged)
{
	// Exchanged, the temporary name holds the old file.
	if (exchanged)
		Unmake(r->place, &r->fresh);
	// The file that now has the name: the new one, still open.
	SysHandle file =
	        r->fresh.handle != kNoHandle ? r->fresh.handle : r->target;
	if (SysSyncNames(r->place, file) != SysResult::kOk) {
		char what[kSysNameRoom];
		(void)std::snprintf(what, sizeof what,
		                    "not confirmed on disk: %s",
		                    LastStepReason());
		NoteAfterCommit(what);
	}
	BackupStays(r);
}

// The bytes the old file must hold when it has left its name: what was
// read, where that was all of it; else the rest too, read through the lock
// once the part read has been found unchanged.
bool BytesToCompare(Replacement *r, const unsigned char **bytes,
                    std::size_t *size)
{
	if (!HeldWhole(r)) {
		NoteFailure("too large to be checked at the commit where the "
		            "file system cannot swap two names");
		return false;
	}
	// Read whole before the backup was made, and found to be what the
	// conversion read.
	*bytes = oldContent;
	*size = static_cast<std::size_t>(r->facts.id.size);
	return true;
}

// The old file leaves its name for a temporary one, never replacing a
// file, so that nothing another program puts anywhere is destroyed.
bool RenameAside(Replacement *r, char (&aside)[kSysNameRoom])
{
	for (int attempt = 0; attempt < kTemporaryAttempts; attempt++) {
		if (!TemporaryName(r->place.name, aside))
			return false;
		SysResult res = SysRenameFresh(r->place, r->place.name, aside);
		if (res != SysResult::kExists)
			return res == SysResult::kOk;
	}
	NoteFailure("no free temporary name");
	return false;
}

// The file set aside goes back to its own name; where it cannot, the user
// learns which name holds it.
void UndoRename(Replacement *r, const char *aside)
{
	SysResult back = SysRenameFresh(r->place, aside, r->place.name);
	if (back == SysResult::kOk)
		return;
	NoteMovedTo(aside, back == SysResult::kExists
	                           ? "another program has given the name to "
	                             "a file meanwhile"
	                           : LastStepReason());
}

// Where two names cannot be swapped in one step and no rename keeps the
// file locked: the old file leaves its name for a temporary one, is read
// there afresh and compared with what was read, and only then does the new
// file take the name; the old file's second name goes after the commit
// (the backup holds its content). Neither rename replaces a file, so that
// whatever another program saved in between is kept: a change found takes
// the old file back to its name, and a file found at the name stays there.
bool CommitByRenames(Replacement *r)
{
	const unsigned char *bytes = nullptr;
	std::size_t size = 0;
	char aside[kSysNameRoom];
	if (!BytesToCompare(r, &bytes, &size) || !RenameAside(r, aside))
		return false;
	// A file put at the name at any moment since the open went aside in
	// the old file's place, and a network client may still show the old
	// file at the name and then at the temporary one (it trusts its own
	// changes of the directory): the old file has then lost a name, which
	// its server tells.
	std::uint64_t links =
	        r->facts.links + (r->backup == &r->link ? 1U : 0U);
	std::uint64_t now = 0;
	SysResult found = SysLinkCount(r->target, &now);
	if (found == SysResult::kUnsupported)
		found = SysResult::kOk; // no count to tell, nor a cache to fool
	else if (found == SysResult::kOk && now != links)
		found = SysResult::kChanged;
	if (found == SysResult::kOk)
		found = HoldsExactly(r->place, aside, bytes, size);
	if (found != SysResult::kOk) {
		if (found == SysResult::kChanged)
			NoteFailure(kChanged);
		UndoRename(r, aside);
		return false;
	}
	SysResult named = SysNameNew(r->place, r->fresh.handle, r->fresh.name,
	                             r->place.name);
	if (named != SysResult::kOk) {
		if (named == SysResult::kExists) {
			// A file given the name meanwhile is another program's:
			// it stays, and the old content keeps its backup.
			NoteFailure(kChanged);
			if (SysRemove(r->place, aside) != SysResult::kOk)
				NoteLeftBehind(aside, LastStepReason());
			if (MadeBackup(r)[0] != '\0')
				NoteKeptIn(MadeBackup(r));
			BackupStays(r);
		} else {
			UndoRename(r, aside);
		}
		return false;
	}
	Disown(&r->fresh);
	if (SysRemove(r->place, aside) != SysResult::kOk)
		NoteLeftBehind(aside, LastStepReason());
	AfterCommit(r, false);
	return true;
}

// The commit of the usual way: the new file takes the name in one step,
// where the file system can by an exchange that is undone when the file
// swapped out is not the one that was checked.
bool Commit(Replacement *r)
{
	// From here a signal waits until the run has printed its line.
	HoldSignals();
	// The bytes are compared after an exchange, on the file it swapped
	// out, which cannot change unseen after that.
	if (!Passed(Recheck(r, r->place.name, false)))
		return false;
	switch (SysExchange(r->place, r->fresh.name)) {
	case SysResult::kOk:
		break;
	case SysResult::kUnsupported:
		if (!Passed(Recheck(r, r->place.name, true)))
			return false;
		switch (SysReplaceHeld(r->place, r->fresh.name)) {
		case SysResult::kOk:
			Disown(&r->fresh);
			AfterCommit(r, false);
			return true;
		case SysResult::kUnsupported:
			return CommitByRenames(r);
		default:
			return false;
		}
	default:
		return false;
	}
	SysResult check = Recheck(r, r->fresh.name, true);
	if (check == SysResult::kOk) {
		AfterCommit(r, true);
		return true;
	}
	// Why, kept before the next step can note a reason of its own.
	char why[kReasonRoom];
	(void)std::snprintf(why, sizeof why, "%s",
	                    check == SysResult::kChanged ? kChanged
	                                                 : LastStepReason());
	// The file swapped out is someone else's, or cannot be told from
	// one: it takes its name back, and nothing has happened.
	if (SysExchange(r->place, r->fresh.name) == SysResult::kOk) {
		if (check == SysResult::kChanged)
			NoteFailure(kChanged);
		return false;
	}
	// It cannot: the file is converted, and what it replaced keeps the
	// temporary name, beside the backup.
	std::size_t used = std::strlen(why);
	(void)std::snprintf(why + used, sizeof why - used,
	                    ", and it could not be swapped back: %s",
	                    LastStepReason());
	NoteReplacedKeptIn(r->fresh.name, why);
	Disown(&r->fresh);
	AfterCommit(r, false);
	return true;
}

bool Replace(Replacement *r)
{
	SysResult res = PrepareFresh(r);
	if (res == SysResult::kCannot) {
		// Tried on the new file itself, as nothing else tells it.
		CloseNew(&r->fresh);
		Unmake(r->place, &r->fresh);
		r->way = Way::kInPlace;
		return false;
	}
	if (res != SysResult::kOk)
		return false;
	if (!MakeBackup(r))
		return false;
	// The commit opens nothing: the read-back after it has these. Some
	// systems (Windows) rename no file that another handle holds.
	ReleaseSpares(r);
	return Commit(r);
}

// The old content, back from the bytes read, and read back through a fresh
// open: only then may the backup go.
SysResult Restore(Replacement *r, const SysKeptMetadata &kept)
{
	std::uint64_t size = r->facts.id.size;
	// A handle of its own: some file systems (FAT through FUSE) lose a
	// write through a handle that wrote before.
	SysClose(r->writable);
	r->writable = kNoHandle;
	if (SysOpenForWriting(r->place, r->target, &r->writable) !=
	    SysResult::kOk)
		return SysResult::kFailed;
	SysHandle w = r->writable;
	if (!WriteAll(w, oldContent, static_cast<std::size_t>(size)) ||
	    !ShortenTo(w, size) ||
	    SysPutBackMetadata(w, kept) != SysResult::kOk ||
	    SysSync(w) != SysResult::kOk)
		return SysResult::kFailed;
	return HoldsExactly(r->place, r->place.name, oldContent,
	                    static_cast<std::size_t>(size));
}

bool KeepOldContent(Replacement *r)
{
	// Turned to in place after the old content was left unread.
	if (!HeldWhole(r)) {
		NoteFailure(kTooLargeInPlace);
		return false;
	}
	if (!r->withBackup)
		return true;
	bool kept = CopyBackup(r) &&
	            SysSyncNames(r->place, r->target) == SysResult::kOk;
	CloseNew(&r->copy);
	return kept;
}

// Whether this process can put back what a write takes from the file, by
// the system's rules: set-id bits stay for a holder of CAP_FSETID, else
// chmod puts them back, which takes the owner or CAP_FOWNER, and for a
// set-group-ID bit the group too; a capability always goes, and takes
// CAP_SETFCAP. Capabilities count only where this process's user
// namespace knows the file's owner and group.
bool CanPutBack(const SysKeptMetadata &kept)
{
	if (kept.capabilitySize > 0 &&
	    !(kept.maySetCapability && kept.idsCount))
		return false;
	if (!kept.setUser && !kept.setGroup)
		return true;
	if (kept.mayKeepSetIds && kept.idsCount)
		return true;
	if (!kept.ownerIsThis && !(kept.mayActAsOwner && kept.idsCount))
		return false;
	return !kept.setGroup || kept.inGroup;
}

// Before the first byte changes, what a write takes away is shown to be
// possible to put back, the old content is safe and the file open for
// writing with its room reserved; the last call before the write compares
// the file's bytes, through a handle of its own. After it, any failure puts
// the old content back. Only when that is not proven is the backup kept to
// hold the old content.
bool RewriteInPlace(Replacement *r, bool *keepBackup)
{
	*keepBackup = false;
	SysKeptMetadata kept{};
	SysResult res = SysKeepMetadata(r->target, &kept);
	if (res == SysResult::kOk && !CanPutBack(kept))
		res = SysResult::kCannot;
	if (res == SysResult::kCannot)
		NoteFailure("a write takes away its set-user-ID or "
		            "set-group-ID bit or its capability, which this "
		            "process may not put back");
	// Everything is read before the file is opened for writing: some
	// file systems (FAT through FUSE) lose a write through a handle that
	// has read, or show another handle stale bytes.
	if (res != SysResult::kOk || !KeepOldContent(r) ||
	    SysOpenForWriting(r->place, r->target, &r->writable) !=
	            SysResult::kOk ||
	    SysReserve(r->writable, r->size) == SysResult::kFailed)
		return false;
	// Old or new content only, from the first byte to the end.
	HoldSignals();
	auto size = static_cast<std::size_t>(r->facts.id.size);
	SysHandle look = kNoHandle;
	ReleaseSpares(r);
	res = Recheck(r, r->place.name, false);
	if (res == SysResult::kOk)
		res = OpenFresh(r->place, r->place.name, &look);
	if (res == SysResult::kOk)
		res = SameUpToNow(look, oldContent, size);
	SysHandle w = r->writable;
	bool wrote = res == SysResult::kOk && WriteAll(w, r->content, r->size);
	if (look != kNoHandle)
		SysClose(look);
	if (res != SysResult::kOk) {
		if (res == SysResult::kChanged)
			NoteFailure(kChanged);
		return false;
	}
	if (wrote && ShortenTo(w, r->size) &&
	    SysPutBackMetadata(w, kept) == SysResult::kOk &&
	    SysSync(w) == SysResult::kOk) {
		BackupStays(r);
		return true;
	}
	if (Restore(r, kept) != SysResult::kOk) {
		*keepBackup = r->withBackup;
		if (!r->withBackup)
			NoteAfterFailure(
			        "the old content could not be put back: "
			        "the file may hold the new content, or "
			        "a part of it");
	}
	return false;
}

// A success is proven before it is said: read back through fresh opens,
// the file holds exactly the new content and the backup exactly the old.
// What differs was changed by another program after the write, or lost by
// the file system; either way nothing more is written over it, and the
// user learns where the old content is.
bool Proven(Replacement *r)
{
	// The handles that wrote are done with: their descriptors serve the
	// read-back where a process has few.
	ReleaseSpares(r);
	CloseNew(&r->fresh);
	CloseNew(&r->copy);
	if (r->writable != kNoHandle)
		SysClose(r->writable);
	r->writable = kNoHandle;
	auto oldSize = static_cast<std::size_t>(r->facts.id.size);
	SysResult file =
	        HoldsExactly(r->place, r->place.name, r->content, r->size);
	if (file == SysResult::kChanged)
		NoteFailure(kChangedAfter);
	SysResult backup = SysResult::kOk;
	if (r->kept[0] != '\0')
		backup = HeldWhole(r) ? HoldsExactly(r->place, r->kept,
		                                     oldContent, oldSize)
		                      : Recheck(r, r->kept, false);
	if (file == SysResult::kOk && backup == SysResult::kOk)
		return true;
	if (backup == SysResult::kChanged) {
		NoteFailure("its backup does not hold the old content when "
		            "read back");
		if (file == SysResult::kOk)
			NoteAfterFailure("the file holds the new content");
	} else if (r->kept[0] != '\0') {
		NoteKeptIn(r->kept);
	} else {
		NoteAfterFailure("the old content is not kept");
	}
	return false;
}

// Whether two looks at a file saw the same file at the same length.
bool SameVersion(const SysIdentity &a, const SysIdentity &b)
{
	return a.volume == b.volume && a.file == b.file && a.size == b.size;
}

// Finds the file, locks it and describes it. The file read is the one
// replaced: the name must still lead to it, of the length read, before it
// is opened; once it is locked, the locked file must still have that
// length (kChanged). `read`, the handle it was
// read through, is taken over, and closed on failure.
SysResult OpenTarget(Replacement *r, const char *path, SysHandle read)
{
	const SeenFile *seen = r->seen;
	SysIdentity named{};
	SysResult res = SysFindTarget(path, &r->place, &named);
	if (res == SysResult::kOk && seen != nullptr &&
	    !SameVersion(named, seen->id))
		res = SysResult::kChanged;
	if (res == SysResult::kOk)
		res = SysOpenTarget(read, &r->place, &r->target);
	else if (read != kNoHandle)
		SysClose(read);
	// Everything the replacement does writes the file or replaces it.
	if (res == SysResult::kOk)
		res = SysMayWrite(r->place, r->target);
	if (res == SysResult::kOk)
		res = SysDescribeTarget(r->place, r->target, &r->facts);
	if (res == SysResult::kOk && seen != nullptr &&
	    !SameVersion(r->facts.id, seen->id))
		res = SysResult::kChanged;
	if (res != SysResult::kOk) {
		if (r->target != kNoHandle)
			SysClose(r->target);
		r->target = kNoHandle;
		SysLeave(&r->place);
	}
	return res;
}

} // namespace

bool BeginReplacement(const char *path, SeenFile *seen)
{
	Replacement *r = &replacement;
	r->target = kNoHandle;
	r->writable = kNoHandle;
	r->seen = seen;
	r->fresh = {kNoHandle, kFreshSlot, ""};
	r->copy = {kNoHandle, kCopySlot, ""};
	r->link = {kNoHandle, kLinkSlot, ""};
	r->backup = nullptr;
	r->found[0] = '\0';
	r->kept[0] = '\0';
	r->spare[0] = kNoHandle;
	r->spare[1] = kNoHandle;
	r->size = 0;
	SysHandle read = kNoHandle;
	if (seen != nullptr) {
		read = seen->handle;
		seen->handle = kNoHandle;
	}
	switch (OpenTarget(r, path, read)) {
	case SysResult::kOk:
		break;
	case SysResult::kNotFound:
		// Read, then removed or moved away: that was someone's
		// decision, and a file made now would undo it.
		if (seen != nullptr) {
			ForgetFailure();
			NoteFailure("removed by another program while it was "
			            "converted");
		}
		return false;
	case SysResult::kChanged:
		NoteFailure(kChanged);
		return false;
	default:
		return false;
	}
	if (!Decide(r)) {
		LetGo(r, false);
		return false;
	}
	return true;
}

bool AddToReplacement(const void *data, std::size_t size)
{
	Replacement *r = &replacement;
	if (size > sizeof r->content - r->size) {
		NoteFailure("the new content is too long");
		return false;
	}
	std::memcpy(r->content + r->size, data, size);
	r->size += size;
	return true;
}

bool FinishReplacement(bool keep)
{
	Replacement *r = &replacement;
	bool ok = false;
	bool keepBackup = false;
	if (keep && OldContentRead(r) && HoldSpares(r)) {
		switch (r->way) {
		case Way::kRename:
			ok = Replace(r);
			if (ok || r->way != Way::kInPlace)
				break;
			[[fallthrough]];
		case Way::kInPlace:
			ok = RewriteInPlace(r, &keepBackup);
			break;
		}
		ok = ok && Proven(r);
	}
	if (keepBackup)
		NoteKeptIn(MadeBackup(r));
	LetGo(r, keepBackup);
	return ok;
}
