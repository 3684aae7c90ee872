#include "conversion.h"

#include "failure_reason.h"
#include "labelled_writer.h"
#include "legacy_reader.h"
#include "standard_streams.h"

int RunConversion(int argc, char **argv)
{
	if (argc < 2) {
		PrintOutcome("usage: HOARDIX_UPD configuration_file_name", "",
		             "");
		return 0;
	}
	// The argument lives as long as the process: it is used as it stands,
	// so a name of any length the system accepts works and nothing is
	// copied into a buffer it could overrun.
	const char *path = argv[1];

	ReadLegacyConfig(path);
	if (!WriteLabelledConfig(path))
		return 0;
	PrintOutcome("Conversion successful", "", "");
	ReportAfterSuccess(path);
	return 0;
}

void CheckStandardOutput()
{
	if (const char *why = LostOutput())
		PrintMessage("standard output", why);
}
