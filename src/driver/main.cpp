#include <cstdlib>

#include "conversion.h"
#include "process_start.h"

int main(int argc, char **argv)
{
	StartProcess(&argc, &argv);
	// Runs after every path's last line, refusals' exits included.
	if (std::atexit(CheckStandardOutput) != 0)
		return 0;
	return RunConversion(argc, argv);
}
