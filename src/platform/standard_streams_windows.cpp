// Lines end in CR LF, as Windows programs read them. A console is given
// UTF-16, which it shows whatever its code page; anything else (a file, a
// pipe) gets the UTF-8 bytes, as other programs expect them there.
#include "standard_streams.h"

#include <cstdio>
#include <windows.h>

namespace {

// Each "\n" becomes two characters at most.
char piece[2 * kStandardPiece];
wchar_t widePiece[2 * kStandardPiece];
char failure[64];

const char *SystemError()
{
	(void)std::snprintf(failure, sizeof failure, "system error %lu",
	                    GetLastError());
	return failure;
}

HANDLE HandleOf(StandardStream stream)
{
	return GetStdHandle(stream == StandardStream::kOutput
	                            ? STD_OUTPUT_HANDLE
	                            : STD_ERROR_HANDLE);
}

bool WriteBytes(HANDLE h, const char *bytes, std::size_t size)
{
	while (size > 0) {
		DWORD done = 0;
		if (!WriteFile(h, bytes, static_cast<DWORD>(size), &done,
		               nullptr) ||
		    done == 0)
			return false;
		bytes += done;
		size -= done;
	}
	return true;
}

// A byte that is not UTF-8 shows as U+FFFD.
bool WriteToConsole(HANDLE h, const char *bytes, std::size_t size)
{
	int wide = MultiByteToWideChar(
	        CP_UTF8, 0, bytes, static_cast<int>(size), widePiece,
	        static_cast<int>(sizeof widePiece / sizeof widePiece[0]));
	const wchar_t *at = widePiece;
	for (auto left = static_cast<DWORD>(wide); left > 0;) {
		DWORD done = 0;
		if (!WriteConsoleW(h, at, left, &done, nullptr) || done == 0)
			return false;
		at += done;
		left -= done;
	}
	return wide > 0;
}

} // namespace

bool SysWriteStandard(StandardStream stream, const char *bytes,
                      std::size_t size, const char **why)
{
	HANDLE h = HandleOf(stream);
	if (h == nullptr || h == INVALID_HANDLE_VALUE) {
		*why = "not open";
		return false;
	}
	DWORD mode = 0;
	bool console = GetConsoleMode(h, &mode) != 0;
	while (size > 0) {
		std::size_t take =
		        size < kStandardPiece ? size : kStandardPiece;
		std::size_t used = 0;
		for (std::size_t i = 0; i < take; i++) {
			if (bytes[i] == '\n')
				piece[used++] = '\r';
			piece[used++] = bytes[i];
		}
		if (!(console ? WriteToConsole(h, piece, used)
		              : WriteBytes(h, piece, used))) {
			*why = SystemError();
			return false;
		}
		bytes += take;
		size -= take;
	}
	return true;
}
