// Test helper: runs a program with its standard output and error on a
// screen buffer of this process's console, with the console's code page
// set to 850, where UTF-8 bytes would show as other characters, and reads
// the buffer back in UTF-16.
//
// usage: console_probe OUTPUT PROGRAM [ARGUMENT...]
// Writes the buffer's lines to OUTPUT in UTF-8 and exits 0; 77 when the
// process has no console to make a buffer in.
#include <cstdio>
#include <cwchar>
#include <windows.h>

namespace {

constexpr UINT kWesternEuropean = 850;
constexpr std::size_t kCommandRoom = 32768;
constexpr SHORT kMaxWidth = 512;

wchar_t command[kCommandRoom];

// The arguments from PROGRAM on, each in double quotes.
bool CommandOf(int argc, wchar_t **argv)
{
	std::size_t used = 0;
	for (int i = 2; i < argc; i++) {
		int n = std::swprintf(command + used, kCommandRoom - used,
		                      L"\"%ls\" ", argv[i]);
		if (n < 0)
			return false;
		used += static_cast<std::size_t>(n);
	}
	return true;
}

bool WriteLines(const wchar_t *path, HANDLE buffer)
{
	CONSOLE_SCREEN_BUFFER_INFO info;
	std::FILE *out = _wfopen(path, L"wb");
	if (out == nullptr || !GetConsoleScreenBufferInfo(buffer, &info))
		return false;
	SHORT width = info.dwSize.X < kMaxWidth ? info.dwSize.X : kMaxWidth;
	for (SHORT row = 0; row <= info.dwCursorPosition.Y; row++) {
		wchar_t cells[kMaxWidth];
		char utf8[4 * kMaxWidth];
		DWORD n = 0;
		if (!ReadConsoleOutputCharacterW(buffer, cells,
		                                 static_cast<DWORD>(width),
		                                 COORD{0, row}, &n))
			return false;
		while (n > 0 && cells[n - 1] == L' ')
			n--;
		int len = WideCharToMultiByte(CP_UTF8, 0, cells,
		                              static_cast<int>(n), utf8,
		                              sizeof utf8, nullptr, nullptr);
		std::fwrite(utf8, 1, static_cast<std::size_t>(len), out);
		std::fputc('\n', out);
	}
	return std::fclose(out) == 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
	if (argc < 3 || !CommandOf(argc, argv))
		return 2;
	SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
	HANDLE buffer = CreateConsoleScreenBuffer(
	        GENERIC_READ | GENERIC_WRITE,
	        FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
	        CONSOLE_TEXTMODE_BUFFER, nullptr);
	CONSOLE_SCREEN_BUFFER_INFO info;
	if (buffer == INVALID_HANDLE_VALUE ||
	    !GetConsoleScreenBufferInfo(buffer, &info))
		return 77;
	if (!SetConsoleOutputCP(kWesternEuropean))
		return 3;
	STARTUPINFOW start = {};
	start.cb = sizeof start;
	start.dwFlags = STARTF_USESTDHANDLES;
	start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	start.hStdOutput = buffer;
	start.hStdError = buffer;
	PROCESS_INFORMATION child;
	if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0,
	                    nullptr, nullptr, &start, &child))
		return 4;
	WaitForSingleObject(child.hProcess, INFINITE);
	return WriteLines(argv[1], buffer) ? 0 : 5;
}
