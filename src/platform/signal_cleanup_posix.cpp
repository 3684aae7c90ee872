// The handler removes the registered names with unlinkat, the default
// action is back (SA_RESETHAND), and the signal raised again kills the
// process once the handler returns. It calls async-signal-safe functions
// only, and reads a slot's name only after its flag says it is complete.
#include "signal_cleanup.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kPolite[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

struct Doomed {
	volatile std::sig_atomic_t armed;
	int dir;
	char name[kSysNameRoom];
};

Doomed doomed[kSignalSlots];
sigset_t polite;
sigset_t beforeHold;
int holds = 0; // nested holds; the mask changes at the first and the last

extern "C" void OnPoliteSignal(int sig)
{
	for (const Doomed &d : doomed)
		if (d.armed != 0)
			(void)unlinkat(d.dir, d.name, 0);
	// Blocked until the handler returns, then it acts by default.
	(void)raise(sig);
}

extern "C" void ReleaseAtExit()
{
	if (holds > 0) {
		holds = 1;
		ReleaseSignals();
	}
}

bool InSlots(int slot)
{
	return slot >= 0 && slot < kSignalSlots;
}

} // namespace

void InstallSignalCleanup()
{
	(void)sigemptyset(&polite);
	for (int sig : kPolite)
		(void)sigaddset(&polite, sig);
	struct sigaction act = {};
	act.sa_handler = OnPoliteSignal;
	act.sa_mask = polite;
	act.sa_flags = static_cast<int>(SA_RESETHAND); // an unsigned constant
	for (int sig : kPolite) {
		struct sigaction was = {};
		if (sigaction(sig, nullptr, &was) == 0 &&
		    was.sa_handler != SIG_IGN)
			(void)sigaction(sig, &act, nullptr);
	}
	// Should it not be registered, a signal held since the commit would
	// be lost, and the run end with status 0.
	(void)std::atexit(ReleaseAtExit);
}

void ArmRemoval(int slot, SysHandle dir, const char *name)
{
	if (!InSlots(slot) || std::strlen(name) >= kSysNameRoom)
		return;
	Doomed &d = doomed[slot];
	d.armed = 0;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	d.dir = static_cast<int>(dir);
	std::memcpy(d.name, name, std::strlen(name) + 1);
	std::atomic_signal_fence(std::memory_order_seq_cst);
	d.armed = 1;
}

void DisarmRemoval(int slot)
{
	if (InSlots(slot))
		doomed[slot].armed = 0;
}

void HoldSignals()
{
	// A mask that could not be set is no hold; the count stays true.
	if (holds > 0 || sigprocmask(SIG_BLOCK, &polite, &beforeHold) == 0)
		holds++;
}

void ReleaseSignals()
{
	if (holds == 0)
		return;
	if (--holds == 0)
		(void)sigprocmask(SIG_SETMASK, &beforeHold, nullptr);
}
