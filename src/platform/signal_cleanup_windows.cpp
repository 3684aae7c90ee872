// Windows has no signals. Ctrl-C, Ctrl-Break and a closed console come to
// a console control handler, in a thread of its own while the run goes on,
// and a kill (TerminateProcess) cannot be caught at all. The files the run
// makes stay open in it without sharing until it ends them, so no handler
// could remove them: ArmRemoval and DisarmRemoval do nothing here, and a
// console event before the commit ends the process as it always would.
// The hold does apply: from the commit on, an event waits until the run
// has printed its line, so that the two steps of a swap are never split.
#include "signal_cleanup.h"

#include <cstdlib>
#include <windows.h>

namespace {

SRWLOCK lock = SRWLOCK_INIT;
int holds = 0; // nested holds
bool pending = false;

void EndAsConsoleEventDoes()
{
	ExitProcess(STATUS_CONTROL_C_EXIT);
}

BOOL WINAPI OnConsoleEvent(DWORD /*event*/)
{
	AcquireSRWLockExclusive(&lock);
	// Ended while the lock is held: the run cannot begin a hold meanwhile.
	if (holds == 0)
		EndAsConsoleEventDoes();
	pending = true;
	ReleaseSRWLockExclusive(&lock);
	// The run ends the process when it lets go.
	Sleep(INFINITE);
	return TRUE;
}

extern "C" void ReleaseAtExit()
{
	AcquireSRWLockExclusive(&lock);
	if (holds > 0)
		holds = 1;
	ReleaseSRWLockExclusive(&lock);
	ReleaseSignals();
}

} // namespace

void InstallSignalCleanup()
{
	(void)SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
	(void)std::atexit(ReleaseAtExit);
}

void ArmRemoval(int /*slot*/, SysHandle /*dir*/, const char * /*name*/)
{
}

void DisarmRemoval(int /*slot*/)
{
}

void HoldSignals()
{
	AcquireSRWLockExclusive(&lock);
	holds++;
	ReleaseSRWLockExclusive(&lock);
}

void ReleaseSignals()
{
	AcquireSRWLockExclusive(&lock);
	if (holds > 0)
		holds--;
	bool ending = holds == 0 && pending;
	ReleaseSRWLockExclusive(&lock);
	if (ending)
		EndAsConsoleEventDoes();
}
