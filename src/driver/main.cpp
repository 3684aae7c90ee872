#include <cstdlib>

#include "conversion.h"
#include "process_start.h"

int main(int argc, char **argv)
{
	StartProcess(&argc, &argv);
	// Runs after every path's last line, refusals' exits included. Should
	// it not be registered, only a lost line would go unsaid.
	(void)std::atexit(CheckStandardOutput);
	return RunConversion(argc, argv);
}
