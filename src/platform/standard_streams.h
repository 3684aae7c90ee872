// The lines the program writes on its standard streams: the outcome on
// standard output, what went wrong on standard error, and file names quoted
// in them so that each line stays one line.
#pragma once

#include <cstddef>

enum class StandardStream {
	kOutput,
	kError,
};

// Text collected in a fixed buffer. A line for a stream is written out
// whenever the buffer fills (a name may be longer than any buffer); other
// text is cut there.
struct TextBuffer {
	char *data;
	std::size_t room; // bytes of data, a terminator included
	std::size_t used;
	bool toStream;
	StandardStream stream;
};

// Appends size bytes of text.
void PutText(TextBuffer *text, const char *bytes, std::size_t size);

// Appends name as it stands when it is plain, and otherwise quoted as a
// POSIX shell reads it back: a name with a control character, a byte that
// is not UTF-8, leading or trailing blanks, or no character at all, as in
// 'x'$'\n\033''[31m.cfg'.
void PutQuotedName(TextBuffer *text, const char *name);

// Writes the outcome line "before NAME after" on standard output. The name
// stands as given, as callers compare it, unless it holds a line break:
// then it is quoted as on standard error, so that the line stays one line.
void PrintOutcome(const char *before, const char *name, const char *after);

// Writes "HOARDIX_UPD: SUBJECT: text" on standard error, the subject quoted
// as by PutQuotedName.
void PrintMessage(const char *subject, const char *text);

// Why a line could not be written on standard output, or nullptr when
// every line could.
const char *LostOutput();

// Standard output cannot take lines (it was closed when the process
// started): they are not written, and LostOutput gives why.
void NoteOutputGone(const char *why);

// The most text SysWriteStandard is given at once.
constexpr std::size_t kStandardPiece = 4096;

// Writes size bytes (at most kStandardPiece, whole characters) of UTF-8
// text on the stream, each "\n" ending a line as the system ends lines
// there. False, with *why set to the reason, when they could not all be
// written.
bool SysWriteStandard(StandardStream stream, const char *bytes,
                      std::size_t size, const char **why);
