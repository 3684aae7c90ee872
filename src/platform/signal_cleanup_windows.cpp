// Windows has no signals. Ctrl-C, Ctrl-Break and a closed console come to
// a console control handler, in a thread of its own while the run goes on,
// and a kill (TerminateProcess) cannot be caught at all. The files the run
// makes stay open in it without sharing until it ends them, so no handler
// could remove them: RemoveOnSignal and KeepOnSignal do nothing here, and a
// console event before the commit ends the process as it always would.
// The hold does apply: from the commit on, an event waits until the run
// has printed its line, so that the two steps of a swap are never split.
#include "signal_cleanup.h"

#include <cstdlib>
#include <windows.h>

namespace {

SRWLOCK lock = SRWLOCK_INIT;
bool held = false;
bool pending = false;

void EndAsConsoleEventDoes()
{
	ExitProcess(STATUS_CONTROL_C_EXIT);
}

BOOL WINAPI OnConsoleEvent(DWORD /*event*/)
{
	AcquireSRWLockExclusive(&lock);
	// Ended while the lock is held: the run cannot begin a hold meanwhile.
	if (!held)
		EndAsConsoleEventDoes();
	pending = true;
	ReleaseSRWLockExclusive(&lock);
	// The run ends the process when it lets go.
	Sleep(INFINITE);
	return TRUE;
}

extern "C" void ReleaseAtExit()
{
	ReleaseSignals();
}

} // namespace

void InstallSignalCleanup()
{
	(void)SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
	(void)std::atexit(ReleaseAtExit);
}

void RemoveOnSignal(int /*slot*/, SysHandle /*dir*/, const char * /*name*/)
{
}

void KeepOnSignal(int /*slot*/)
{
}

void HoldSignals()
{
	AcquireSRWLockExclusive(&lock);
	held = true;
	ReleaseSRWLockExclusive(&lock);
}

void ReleaseSignals()
{
	AcquireSRWLockExclusive(&lock);
	held = false;
	bool ending = pending;
	ReleaseSRWLockExclusive(&lock);
	if (ending)
		EndAsConsoleEventDoes();
}
