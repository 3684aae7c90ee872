// Test helper: holds a file open with a sharing mode while another program
// runs, as another process would.
//
// usage: hold_file exclusive|read|brief FILE PROGRAM [ARGUMENT]
//   exclusive  reads the file and lets nobody else open it
//   read       reads the file and lets others read it, not write it
//   brief      reads the file as an indexer or a virus scanner does: lets
//              others read and write it, not rename it; lets go 300 ms
//              after the program's new file appears beside it
// Exits with the program's status; 5 when in brief mode the new file never
// appeared, so that nothing was held at the swap.
#include <cwchar>
#include <windows.h>

namespace {

constexpr DWORD kBriefHold = 300; // milliseconds
constexpr DWORD kPoll = 5;

// Whether a new file of the program stands beside file.
bool NewFileBeside(const wchar_t *file)
{
	wchar_t pattern[4096];
	if (std::swprintf(pattern, sizeof pattern / sizeof pattern[0],
	                  L"%ls.HOARDIX_UPD-*.tmp", file) < 0)
		return false;
	WIN32_FIND_DATAW found;
	HANDLE h = FindFirstFileW(pattern, &found);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	FindClose(h);
	return true;
}

// Waits until the program's new file appears or the program ends.
bool AwaitNewFile(HANDLE process, const wchar_t *file)
{
	while (!NewFileBeside(file))
		if (WaitForSingleObject(process, kPoll) == WAIT_OBJECT_0)
			return false;
	return true;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
	if (argc < 4)
		return 2;
	bool brief = std::wcscmp(argv[1], L"brief") == 0;
	DWORD share = brief ? FILE_SHARE_READ | FILE_SHARE_WRITE
	              : std::wcscmp(argv[1], L"read") == 0 ? FILE_SHARE_READ
	                                                   : 0;
	HANDLE held =
	        CreateFileW(argv[2], GENERIC_READ, share, nullptr,
	                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (held == INVALID_HANDLE_VALUE)
		return 3;

	wchar_t command[4096];
	if (std::swprintf(command, sizeof command / sizeof command[0],
	                  L"\"%ls\" \"%ls\"", argv[3],
	                  argc > 4 ? argv[4] : L"") < 0)
		return 2;
	STARTUPINFOW si = {};
	si.cb = sizeof si;
	PROCESS_INFORMATION pi = {};
	if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0,
	                    nullptr, nullptr, &si, &pi))
		return 4;
	bool seen = true;
	if (brief) {
		seen = AwaitNewFile(pi.hProcess, argv[2]);
		Sleep(kBriefHold);
		CloseHandle(held);
	}
	WaitForSingleObject(pi.hProcess, INFINITE);
	DWORD status = 1;
	GetExitCodeProcess(pi.hProcess, &status);
	CloseHandle(pi.hProcess);
	CloseHandle(pi.hThread);
	if (!brief)
		CloseHandle(held);
	return seen ? static_cast<int>(status) : 5;
}
