// What a polite request to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT: Ctrl-C,
// kill, a closed terminal) does to a run: before the commit, the files the
// run made and the file does not need are removed and the process dies by
// the same signal, so its caller sees it; from the commit on, the signal
// waits until the run has ended its work and printed its line.
#pragma once

#include "system_files.h"

// Names that can be armed at once: one for each name a replacement makes.
constexpr int kSignalSlots = 3;

// Installs the handlers; a signal that was ignored when the process started
// stays ignored. The process start calls it once, before any file is made.
void InstallSignalCleanup();

// From now on a signal removes name beside dir (a handle that stays open
// meanwhile), until DisarmRemoval(slot); the name is copied. Called only
// while signals are held, in the same hold as the step that made the name,
// so that no instant has the name on disk and unknown to the handler.
void ArmRemoval(int slot, SysHandle dir, const char *name);

// A signal no longer removes the name of slot.
void DisarmRemoval(int slot);

// Holds the signals back: one that comes meanwhile waits. Holds nest: the
// signals act again when each hold has been released.
void HoldSignals();

// Ends one hold; at the last, a signal that came meanwhile acts now. At
// exit every hold ends, after the last line is written.
void ReleaseSignals();
