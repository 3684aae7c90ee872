// Lines end in CR LF, as Windows programs read them.
#include "standard_streams.h"

#include <cstdio>
#include <windows.h>

namespace {

// Bytes written in one call, with each "\n" doubled at most.
constexpr std::size_t kPiece = 4096;
char piece[2 * kPiece];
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

} // namespace

bool SysWriteStandard(StandardStream stream, const char *bytes,
                      std::size_t size, const char **why)
{
	HANDLE h = HandleOf(stream);
	if (h == nullptr || h == INVALID_HANDLE_VALUE) {
		*why = "not open";
		return false;
	}
	while (size > 0) {
		std::size_t take = size < kPiece ? size : kPiece;
		std::size_t used = 0;
		for (std::size_t i = 0; i < take; i++) {
			if (bytes[i] == '\n')
				piece[used++] = '\r';
			piece[used++] = bytes[i];
		}
		if (!WriteBytes(h, piece, used)) {
			*why = SystemError();
			return false;
		}
		bytes += take;
		size -= take;
	}
	return true;
}
