#include "line_input.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';

bool IsPlainText(unsigned char c)
{
	return c >= 0x03 && c <= 0x7F;
}

} // namespace

void ReadRawLine(std::span<char> buffer, std::int32_t limit, HFILE file)
{
	if (buffer.empty())
		return;
	std::size_t room = buffer.size() - 1; // characters, not the terminator
	std::int32_t consumed = 0;
	std::size_t stored = 0;
	char last = 0;

	// consumed + 1 < limit: at most limit - 1 bytes, written so that no
	// limit can overflow.
	while (consumed + 1 < limit &&
	       !(consumed > 0 && (last == kCR || last == '\0'))) {
		char c;
		ULONG got = 0;
		if (DosRead(file, &c, 1, &got) != NO_ERROR || got == 0)
			break;
		consumed++;
		last = c;
		if (c == kLF || c == kCR)
			continue;
		if (stored < room)
			buffer[stored++] = c;
	}
	buffer[stored] = '\0';

	// The text ends before its first byte that is not plain 7-bit text.
	for (std::size_t i = 0; i < stored; i++) {
		if (!IsPlainText(static_cast<unsigned char>(buffer[i]))) {
			buffer[i] = '\0';
			break;
		}
	}
}

std::int32_t FindCharFrom(const char *text, char ch, std::int32_t start)
{
	auto len = static_cast<std::int32_t>(std::strlen(text));
	for (std::int32_t i = start < 0 ? 0 : start; i < len; i++)
		if (text[i] == ch && i > 0)
			return i;
	return 0;
}
