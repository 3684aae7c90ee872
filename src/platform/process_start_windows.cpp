#include "process_start.h"

#include <cstddef>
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

} // namespace

// Takes the arguments from the wide command line, so that names outside the
// ANSI code page arrive whole, as UTF-8. Windows has no file-size signal and
// no SIGPIPE; its standard handles are not the numbers files are opened as,
// so a closed one cannot be taken by the configuration.
void StartProcess(int *argc, char ***argv)
{
	// A drive without its medium fails the open instead of asking the
	// user in a window, which would hold the run.
	SetErrorMode(SEM_FAILCRITICALERRORS);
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
