/*
 * Answers both requests from an open handle: streams through a volume check and then the native NT
 * query, attributes through one Win32 call. They share no state.
 */
#include "kept_request_windows.h"

#include <winternl.h>

namespace {

// MinGW-w64 does not name this class.
constexpr auto kFileStreamInformation = static_cast<FILE_INFORMATION_CLASS>(22);
constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005L);

} // namespace

DWORD StreamsRequest(HANDLE file, void *info, DWORD size, DWORD *used)
{
	*used = 0;
	DWORD flags = 0;
	if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr,
	                                   &flags, nullptr, 0))
		return GetLastError();
	// Without named streams the query is skipped, leaving success with *used at 0.
	if ((flags & FILE_NAMED_STREAMS) == 0)
		return ERROR_SUCCESS;
	IO_STATUS_BLOCK io{};
	NTSTATUS status = NtQueryInformationFile(file, &io, info, size,
	                                         kFileStreamInformation);
	// This status is negative too, so it is tested before the general failure check.
	if (status == kBufferOverflow)
		return ERROR_MORE_DATA;
	if (status < 0)
		return RtlNtStatusToDosError(status);
	*used = static_cast<DWORD>(io.Information);
	return ERROR_SUCCESS;
}

// Unlike StreamsRequest, failure is a zero result, with the reason left in GetLastError.
BOOL BasicInfoRequest(HANDLE file, FILE_BASIC_INFO *info)
{
	return GetFileInformationByHandleEx(file, FileBasicInfo, info,
	                                    sizeof *info);
}
