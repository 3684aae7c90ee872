#include "standard_streams.h"

#include <cstring>

namespace {

// A line is written in one call where it fits; a longer one in pieces.
constexpr std::size_t kLineRoom = kStandardPiece + 1;
constexpr std::size_t kReasonRoom = 256;

char line[kLineRoom];
// Kept here: the system's own text may be overwritten by its next message.
char lostOutput[kReasonRoom];
bool outputGone = false;

bool IsContinuation(unsigned char c)
{
	return (c & 0xC0) == 0x80;
}

// The length a UTF-8 sequence announces by its first byte; 0 for a byte
// that cannot begin one.
std::size_t AnnouncedLength(unsigned char lead)
{
	if (lead < 0x80)
		return 1;
	if (lead < 0xC2)
		return 0;
	if (lead < 0xE0)
		return 2;
	if (lead < 0xF0)
		return 3;
	return lead < 0xF5 ? 4 : 0;
}

// The bytes of the character at p when it can be shown as it is: a
// printable character in well-formed UTF-8 (no overlong form, surrogate or
// code point beyond U+10FFFF). 0: the byte at p is shown as an escape.
std::size_t PrintableLength(const unsigned char *p)
{
	unsigned char c = p[0];
	if (c < 0x80)
		return c >= 0x20 && c != 0x7F ? 1 : 0;
	std::size_t len = AnnouncedLength(c);
	for (std::size_t i = 1; i < len; i++)
		if (!IsContinuation(p[i]))
			return 0;
	// The second byte tells an overlong form (E0, F0), a surrogate (ED), a
	// code point beyond U+10FFFF (F4), and the C1 controls U+0080..U+009F
	// (C2), which terminals obey too.
	unsigned char second = len > 1 ? p[1] : 0;
	if ((c == 0xC2 && second < 0xA0) || (c == 0xE0 && second < 0xA0) ||
	    (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
	    (c == 0xF4 && second > 0x8F))
		return 0;
	return len;
}

bool NeedsQuoting(const char *name)
{
	std::size_t len = std::strlen(name);
	if (len == 0 || name[0] == ' ' || name[len - 1] == ' ')
		return true;
	const auto *p = reinterpret_cast<const unsigned char *>(name);
	while (*p != '\0') {
		std::size_t n = PrintableLength(p);
		if (n == 0)
			return true;
		p += n;
	}
	return false;
}

void PutString(TextBuffer *text, const char *s)
{
	PutText(text, s, std::strlen(s));
}

// c inside $'...'.
void PutEscape(TextBuffer *text, unsigned char c)
{
	static const char kLetters[] = "abtnvfr"; // \a = 7 .. \r = 13
	char escape[5] = {'\\'};
	if (c >= '\a' && c <= '\r') {
		escape[1] = kLetters[c - '\a'];
	} else {
		escape[1] = static_cast<char>('0' + (c >> 6));
		escape[2] = static_cast<char>('0' + ((c >> 3) & 7));
		escape[3] = static_cast<char>('0' + (c & 7));
	}
	PutString(text, escape);
}

// Where the last whole character held ends: the system may take whole
// characters only.
std::size_t WholeCharacters(const TextBuffer &text)
{
	std::size_t end = text.used;
	std::size_t tail = 0;
	while (tail < 3 && tail < end &&
	       IsContinuation(
	               static_cast<unsigned char>(text.data[end - 1 - tail])))
		tail++;
	if (tail == end)
		return end;
	auto lead = static_cast<unsigned char>(text.data[end - 1 - tail]);
	return AnnouncedLength(lead) > tail + 1 ? end - 1 - tail : end;
}

// The first reason a line for standard output was lost.
void NoteLost(const char *why)
{
	if (lostOutput[0] != '\0')
		return;
	TextBuffer kept{lostOutput, sizeof lostOutput, 0, false,
	                StandardStream::kError};
	PutText(&kept, why, std::strlen(why));
}

// Writes what the buffer holds on its stream and empties it.
void Flush(TextBuffer *text, bool whole)
{
	std::size_t size = whole ? text->used : WholeCharacters(*text);
	const char *why = nullptr;
	bool gone = text->stream == StandardStream::kOutput && outputGone;
	if (!gone && !SysWriteStandard(text->stream, text->data, size, &why) &&
	    text->stream == StandardStream::kOutput)
		NoteLost(why);
	text->used -= size;
	std::memmove(text->data, text->data + size, text->used);
}

// Plain runs go in '...', escapes in $'...', a single quote between them
// as \'.
enum class Quote {
	kNone,
	kPlain,
	kEscaped,
};

void SwitchQuote(TextBuffer *text, Quote *open, Quote want)
{
	if (want == *open)
		return;
	if (*open != Quote::kNone)
		PutString(text, "'");
	if (want == Quote::kPlain)
		PutString(text, "'");
	else if (want == Quote::kEscaped)
		PutString(text, "$'");
	*open = want;
}

TextBuffer LineFor(StandardStream stream)
{
	return TextBuffer{line, sizeof line, 0, true, stream};
}

} // namespace

void PutText(TextBuffer *text, const char *bytes, std::size_t size)
{
	for (std::size_t i = 0; i < size; i++) {
		if (text->used + 1 == text->room) {
			if (!text->toStream)
				break;
			Flush(text, false);
		}
		text->data[text->used++] = bytes[i];
	}
	text->data[text->used] = '\0';
}

void PutQuotedName(TextBuffer *text, const char *name)
{
	if (!NeedsQuoting(name)) {
		PutString(text, name);
		return;
	}
	if (*name == '\0') {
		PutString(text, "''");
		return;
	}
	Quote open = Quote::kNone;
	const auto *p = reinterpret_cast<const unsigned char *>(name);
	while (*p != '\0') {
		std::size_t n = *p == '\'' ? 0 : PrintableLength(p);
		Quote want = *p == '\'' ? Quote::kNone
		             : n > 0    ? Quote::kPlain
		                        : Quote::kEscaped;
		SwitchQuote(text, &open, want);
		if (want == Quote::kNone) {
			PutString(text, "\\'");
			p++;
		} else if (want == Quote::kPlain) {
			PutText(text, reinterpret_cast<const char *>(p), n);
			p += n;
		} else {
			PutEscape(text, *p++);
		}
	}
	SwitchQuote(text, &open, Quote::kNone);
}

void PrintOutcome(const char *before, const char *name, const char *after)
{
	TextBuffer text = LineFor(StandardStream::kOutput);
	PutString(&text, before);
	if (std::strpbrk(name, "\n\r") != nullptr)
		PutQuotedName(&text, name);
	else
		PutString(&text, name);
	PutString(&text, after);
	PutString(&text, "\n");
	Flush(&text, true);
}

void PrintMessage(const char *subject, const char *text)
{
	TextBuffer message = LineFor(StandardStream::kError);
	PutString(&message, "HOARDIX_UPD: ");
	PutQuotedName(&message, subject);
	PutString(&message, ": ");
	PutString(&message, text);
	PutString(&message, "\n");
	Flush(&message, true);
}

const char *LostOutput()
{
	return lostOutput[0] == '\0' ? nullptr : lostOutput;
}

void NoteOutputGone(const char *why)
{
	outputGone = true;
	NoteLost(why);
}
