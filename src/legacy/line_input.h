// Taking the legacy configuration file apart into lines.
//
// A CR ends a line and is not kept; an LF is dropped wherever it stands and
// never ends a line; a NUL ends the line after it. Each call takes at most
// limit - 1 bytes from the file, counting every byte taken, LF and CR
// included: the legacy format relies on exactly this to line up its fields.
#pragma once

#include <cstdint>
#include <span>

#include "dos_calls.h"

// Reads the next line of file into buffer as a NUL-terminated text and cuts
// it before its first byte valued 0x00-0x02 or 0x80-0xFF. A line that offers
// more characters than the buffer has room for keeps what fits; the file is
// consumed all the same. A failed read or the end of the file ends the line.
void ReadRawLine(std::span<char> buffer, std::int32_t limit, HFILE file);

// Index of the first ch in text at or after start, or 0 when there is none.
// An occurrence at index 0 is never reported.
std::int32_t FindCharFrom(const char *text, char ch, std::int32_t start);
