#include "program_args.h"

// The shell has formed the arguments already; they reach the program as its
// user typed them.
void UseProgramArguments(int * /*argc*/, char *** /*argv*/)
{
}
