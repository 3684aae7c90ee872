/*
 * Collects the parts of a failure message in fixed static buffers that are shared by the whole
 * run, so a new operation has to empty them first. Noting functions append text through
 * short-lived TextBuffer views. The report functions then join the parts and print them as one
 * line.
 */
#include "failure_reason.h"

#include <cstring>

#include "standard_streams.h"
#include "system_files.h"

namespace {

constexpr std::size_t kCauseRoom = 512;
// Two notes that name a file, each name quoted at its longest (an escape
// of four bytes for each byte, and the quotes around it).
constexpr std::size_t kNotesRoom = 2 * (5 * kSysNameRoom + 256);

char cause[kCauseRoom];
char lastStep[kCauseRoom];
char context[kCauseRoom];
char notes[kNotesRoom];
// The three sizes count three terminators; the joined text needs one, which leaves exactly the two
// bytes for the "; " before the notes.
char reason[sizeof cause + sizeof context + sizeof notes];

TextBuffer Buffer(char *data, std::size_t room)
{
	// Appending resumes at the terminator, so the array must already hold a terminated string.
	std::size_t used = std::strlen(data);
	return TextBuffer{data, room, used, false, StandardStream::kError};
}

void Append(char *data, std::size_t room, const char *text)
{
	TextBuffer buffer = Buffer(data, room);
	PutText(&buffer, text, std::strlen(text));
}

// Begins a note: after the others, a semicolon between them.
TextBuffer NewNote()
{
	if (notes[0] != '\0')
		Append(notes, sizeof notes, "; ");
	return Buffer(notes, sizeof notes);
}

} // namespace

void ForgetFailure()
{
	cause[0] = '\0';
	lastStep[0] = '\0';
	context[0] = '\0';
	notes[0] = '\0';
}

void NoteFailure(const char *why)
{
	// Overwritten on each call, while cause keeps its first text. Since this empties lastStep
	// before why is read, why must not point into it.
	lastStep[0] = '\0';
	Append(lastStep, sizeof lastStep, why);
	if (cause[0] == '\0')
		Append(cause, sizeof cause, why);
}

const char *LastStepReason()
{
	// The pointer leads into the static buffer: the next NoteFailure changes the text, so a caller
	// that needs it longer copies it.
	return lastStep[0] == '\0' ? "failed" : lastStep;
}

void NoteFailureContext(const char *doing)
{
	// The outer step notes its context later but must read first: "b" noted after "a: " gives "b:
	// a: ".
	char inner[sizeof context];
	std::memcpy(inner, context, sizeof context);
	context[0] = '\0';
	Append(context, sizeof context, doing);
	Append(context, sizeof context, ": ");
	Append(context, sizeof context, inner);
}

void NoteAfterFailure(const char *more)
{
	TextBuffer note = NewNote();
	PutText(&note, more, std::strlen(more));
}

namespace {

// A note that names where a file is, and why it is there.
void NoteKeptWhy(const char *head, const char *name, const char *why)
{
	TextBuffer note = NewNote();
	PutText(&note, head, std::strlen(head));
	PutQuotedName(&note, name);
	const char kWhy[] = " (";
	PutText(&note, kWhy, sizeof kWhy - 1);
	PutText(&note, why, std::strlen(why));
	PutText(&note, ")", 1);
}

} // namespace

void NoteReplacedKeptIn(const char *name, const char *why)
{
	NoteKeptWhy("the file it replaced is kept in ", name, why);
}

void NoteMovedTo(const char *name, const char *why)
{
	NoteKeptWhy("the file that had the name is kept in ", name, why);
}

void NoteAfterCommit(const char *what)
{
	NoteAfterFailure(what);
}

void NoteKeptIn(const char *name)
{
	TextBuffer note = NewNote();
	const char kKept[] = "the old content is kept in ";
	PutText(&note, kKept, sizeof kKept - 1);
	PutQuotedName(&note, name);
}

void NoteLeftBehind(const char *name, const char *why)
{
	TextBuffer note = NewNote();
	PutQuotedName(&note, name);
	const char kLeft[] = " is left behind: ";
	PutText(&note, kLeft, sizeof kLeft - 1);
	PutText(&note, why, std::strlen(why));
}

const char *FailureReason()
{
	reason[0] = '\0';
	// A context without a cause reads "context: failed"; with notes alone, neither "failed" nor a
	// leading semicolon appears.
	if (context[0] != '\0' || cause[0] != '\0') {
		Append(reason, sizeof reason, context);
		Append(reason, sizeof reason,
		       cause[0] == '\0' ? "failed" : cause);
	}
	if (notes[0] != '\0') {
		if (reason[0] != '\0')
			Append(reason, sizeof reason, "; ");
		Append(reason, sizeof reason, notes);
	}
	return reason;
}

void ReportFailureReason(const char *name)
{
	const char *why = FailureReason();
	PrintMessage(name, why[0] == '\0' ? "failed" : why);
}

void ReportAfterSuccess(const char *name)
{
	// Only notes count here: a cause may remain from a step that another way made good.
	if (notes[0] == '\0')
		return;
	char line[sizeof notes + 32] = "converted, but ";
	Append(line, sizeof line, notes);
	PrintMessage(name, line);
}
