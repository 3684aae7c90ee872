#include "process_start.h"

#include <cstddef>
#include <cstdlib>
#include <windows.h>

#include <shellapi.h> // needs windows.h first

#include "signal_cleanup.h"

// The C runtime would expand wildcards in the arguments; a name is a name.
extern "C" {
int _dowildcard = 0;
}

namespace {

// The command line holds at most 32,767 wide characters; each becomes at
// most three UTF-8 bytes, and each argument needs a terminator.
constexpr std::size_t kMaxCommandLine = 32768;
constexpr std::size_t kMaxArgs = kMaxCommandLine / 2;
char utf8[3 * kMaxCommandLine + kMaxArgs];
char *args[kMaxArgs + 1];

// Keeps a console window that was made for this run alone open until the
// user has read it: started by a double-click or by a file dropped on the
// program, the window would close with the program, before its line could
// be read. The prompt goes to the window, not to standard output.
void WaitForKey()
{
	static const wchar_t kPrompt[] = L"Press any key to close this window.";
	HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
	                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
	                            OPEN_EXISTING, 0, nullptr);
	if (screen == INVALID_HANDLE_VALUE)
		return;
	DWORD done = 0;
	(void)WriteConsoleW(screen, kPrompt,
	                    sizeof kPrompt / sizeof kPrompt[0] - 1, &done,
	                    nullptr);
	CloseHandle(screen);
	HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
	INPUT_RECORD record;
	DWORD got = 0;
	while (ReadConsoleInputW(in, &record, 1, &got) && got == 1)
		if (record.EventType == KEY_EVENT &&
		    record.Event.KeyEvent.bKeyDown)
			return;
}

// Whether this process is alone on its console, reading and writing it:
// run from a console window or a script, the shell is there too; with a
// stream redirected, the caller reads it.
bool AloneOnConsole()
{
	DWORD ids[2];
	DWORD mode = 0;
	return GetConsoleProcessList(ids, 2) == 1 &&
	       GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) &&
	       GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode);
}

} // namespace

// Takes the arguments from the wide command line, so that names outside the
// ANSI code page arrive whole, as UTF-8. Windows has no file-size signal and
// no SIGPIPE; its standard handles are not the numbers files are opened as,
// so a closed one cannot be taken by the configuration. Alone on a console
// of its own, it waits for a key at the end.
void StartProcess(int *argc, char ***argv)
{
	// A drive without its medium fails the open instead of asking the
	// user in a window, which would hold the run.
	SetErrorMode(SEM_FAILCRITICALERRORS);
	// Registered first, so that it runs after everything else at exit.
	if (AloneOnConsole())
		(void)std::atexit(WaitForKey);
	InstallSignalCleanup();
	int count = 0;
	LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
	if (wide == nullptr)
		return;
	std::size_t used = 0;
	int n = 0;
	for (; n < count && static_cast<std::size_t>(n) < kMaxArgs; n++) {
		int len = WideCharToMultiByte(
		        CP_UTF8, 0, wide[n], -1, utf8 + used,
		        static_cast<int>(sizeof utf8 - used), nullptr, nullptr);
		if (len <= 0)
			break;
		args[n] = utf8 + used;
		used += static_cast<std::size_t>(len);
	}
	LocalFree(wide);
	if (n != count)
		return; // keep the runtime's list rather than a partial one
	args[n] = nullptr;
	*argc = n;
	*argv = args;
}
