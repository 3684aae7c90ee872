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
//   save       holds nothing: saves SOURCE over FILE as an editor does, once,
//              DELAY milliseconds after the program starts (an open that
//              is refused is tried again, until the program has ended)
//   save-at-commit  the same, as soon as the program's new file is there
// (save modes: hold_file MODE FILE PROGRAM ARGUMENT SOURCE DELAY)
// Exits with the program's status; 6 when in pipe mode a client connected,
// 7 when a save never got through.
#include <cwchar>
#include <windows.h>

namespace {

constexpr DWORD kBriefHold = 300; // milliseconds

constexpr DWORD kPoll = 1;
constexpr DWORD kAfterEnd = 1000;
char content[65536];
DWORD contentSize;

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

// Saves content over file, as soon as an open for it is granted; gives up
// a second after the program has ended.
bool Save(HANDLE process, const wchar_t *file, bool atCommit, DWORD delay)
{
	if (atCommit)
		while (!NewFileBeside(file) &&
		       WaitForSingleObject(process, kPoll) != WAIT_OBJECT_0) {
		}
	else
		Sleep(delay);
	DWORD ended = 0;
	for (;;) {
		HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, nullptr,
		                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
		                       nullptr);
		if (h != INVALID_HANDLE_VALUE) {
			DWORD done = 0;
			bool ok = WriteFile(h, content, contentSize, &done,
			                    nullptr) &&
			          done == contentSize;
			return CloseHandle(h) && ok;
		}
		if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0 &&
		    (ended += kPoll) > kAfterEnd)
			return false;
		Sleep(kPoll);
	}
}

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
	bool atCommit = std::wcscmp(argv[1], L"save-at-commit") == 0;
	bool save = atCommit || std::wcscmp(argv[1], L"save") == 0;
	HANDLE held = INVALID_HANDLE_VALUE;
	if (save) {
		if (argc < 7)
			return 2;
		HANDLE source =
		        CreateFileW(argv[5], GENERIC_READ, FILE_SHARE_READ,
		                    nullptr, OPEN_EXISTING, 0, nullptr);
		if (source == INVALID_HANDLE_VALUE ||
		    !ReadFile(source, content, sizeof content, &contentSize,
		              nullptr))
			return 3;
		CloseHandle(source);
		held = nullptr; // nothing is held
	} else if (pipe) {
		held = CreateNamedPipeW(argv[2], PIPE_ACCESS_DUPLEX,
		                        PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 512,
		                        512, 0, nullptr);
	} else {
		held = CreateFileW(argv[2], GENERIC_READ, ShareOf(argv[1]),
		                   nullptr, OPEN_EXISTING,
		                   FILE_ATTRIBUTE_NORMAL, nullptr);
	}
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
	bool saved =
	        !save ||
	        Save(pi.hProcess, argv[2], atCommit,
	             static_cast<DWORD>(std::wcstoul(argv[6], nullptr, 10)));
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
	if (!brief && !save)
		CloseHandle(held);
	if (!saved)
		status = 7;
	return static_cast<int>(status);
}
