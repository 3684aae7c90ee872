#include "conversion.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure_reason.h"
#include "labelled_writer.h"
#include "legacy_reader.h"

int RunConversion(int argc, char **argv)
{
	if (argc < 2) {
		std::printf("usage: HOARDIX_UPD configuration_file_name\n");
		return 0;
	}
	// The argument lives as long as the process: it is used as it stands,
	// so a name of any length the system accepts works and nothing is
	// copied into a buffer it could overrun.
	const char *path = argv[1];

	ReadLegacyConfig(path);
	if (!WriteLabelledConfig(path))
		return 0;
	std::printf("Conversion successful\n");
	ReportAfterCommit(path);
	return 0;
}

void CheckStandardOutput()
{
	errno = 0;
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
		(void)std::fprintf(stderr, "HOARDIX_UPD: standard output: %s\n",
		                   errno != 0 ? std::strerror(errno)
		                              : "write error");
}
