// Test helper: holds a file open with a sharing mode while another program
// runs, as another process would.
//
// usage: hold_file exclusive|read FILE PROGRAM [ARGUMENT]
//   exclusive  reads the file and lets nobody else open it
//   read       reads the file and lets others read it, not write it
#include <cwchar>
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
	if (argc < 4)
		return 2;
	DWORD share = std::wcscmp(argv[1], L"read") == 0 ? FILE_SHARE_READ : 0;
	HANDLE held =
	        CreateFileW(argv[2], GENERIC_READ, share, nullptr,
	                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (held == INVALID_HANDLE_VALUE)
		return 3;

	wchar_t command[4096];
	std::swprintf(command, sizeof command / sizeof command[0],
	              L"\"%ls\" \"%ls\"", argv[3], argc > 4 ? argv[4] : L"");
	STARTUPINFOW si = {};
	si.cb = sizeof si;
	PROCESS_INFORMATION pi = {};
	if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0,
	                    nullptr, nullptr, &si, &pi))
		return 4;
	WaitForSingleObject(pi.hProcess, INFINITE);
	DWORD status = 1;
	GetExitCodeProcess(pi.hProcess, &status);
	CloseHandle(pi.hProcess);
	CloseHandle(pi.hThread);
	CloseHandle(held);
	return static_cast<int>(status);
}
