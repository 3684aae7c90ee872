// Test helper: holds a file open with a sharing mode while another program
// runs, as another process would.
//
// usage: hold_file exclusive|read|scanner|viewer|brief FILE PROGRAM [ARGUMENT]
//   exclusive  reads the file and lets nobody else open it
//   read       reads the file and lets others read it, not write it
//   scanner    reads the file as a virus scanner or an indexer does: lets
//              others read and write it, not delete or rename it
//   viewer     reads the file and lets others do anything with it
//   brief      as scanner, and lets go 300 ms after the program starts
//   pipe       serves the named pipe FILE (\\.\pipe\NAME) instead
// Exits with the program's status; 6 when in pipe mode a client connected.
#include <cwchar>
#include <windows.h>

namespace {

constexpr DWORD kBriefHold = 300; // milliseconds

DWORD ShareOf(const wchar_t *mode)
{
	if (std::wcscmp(mode, L"read") == 0)
		return FILE_SHARE_READ;
	if (std::wcscmp(mode, L"scanner") == 0 ||
	    std::wcscmp(mode, L"brief") == 0)
		return FILE_SHARE_READ | FILE_SHARE_WRITE;
	if (std::wcscmp(mode, L"viewer") == 0)
		return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
	return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
	if (argc < 4)
		return 2;
	bool brief = std::wcscmp(argv[1], L"brief") == 0;
	bool pipe = std::wcscmp(argv[1], L"pipe") == 0;
	HANDLE held =
	        pipe ? CreateNamedPipeW(argv[2], PIPE_ACCESS_DUPLEX,
	                                PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 512,
	                                512, 0, nullptr)
	             : CreateFileW(argv[2], GENERIC_READ, ShareOf(argv[1]),
	                           nullptr, OPEN_EXISTING,
	                           FILE_ATTRIBUTE_NORMAL, nullptr);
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
	if (brief) {
		Sleep(kBriefHold);
		CloseHandle(held);
	}
	WaitForSingleObject(pi.hProcess, INFINITE);
	DWORD status = 1;
	GetExitCodeProcess(pi.hProcess, &status);
	CloseHandle(pi.hProcess);
	CloseHandle(pi.hThread);
	// Without waiting: a client that came and went leaves "no data".
	if (pipe && !ConnectNamedPipe(held, nullptr) &&
	    (GetLastError() == ERROR_PIPE_CONNECTED ||
	     GetLastError() == ERROR_NO_DATA))
		status = 6;
	if (!brief)
		CloseHandle(held);
	return static_cast<int>(status);
}
