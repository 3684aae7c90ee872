#include "conversion.h"

int main(int argc, char **argv)
{
	return RunConversion(argc, argv);
}
