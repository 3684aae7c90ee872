#include "conversion.h"
#include "program_args.h"

int main(int argc, char **argv)
{
	UseProgramArguments(&argc, &argv);
	return RunConversion(argc, argv);
}
