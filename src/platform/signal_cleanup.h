// What a polite request to stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT: Ctrl-C,
// kill, a closed terminal) does to a run: before the commit, the files the
// run made and the file does not need are removed and the process dies by
// the same signal, so its caller sees it; from the commit on, the signal
// waits until the run has ended its work and printed its line.
#pragma once

#include "system_files.h"

// Names that can be registered at once: one for each slot.
constexpr int kSignalSlots = 12;

// Installs the handlers; a signal that was ignored when the process started
// stays ignored. The process start calls it once, before any file is made.
void InstallSignalCleanup();

// A signal removes name beside dir (a handle that stays open meanwhile)
// until KeepOnSignal(slot); the name is copied. Registering a name the run
// has just made is safe only while signals are held.
void RemoveOnSignal(int slot, SysHandle dir, const char *name);

// The name of slot is no longer removed by a signal.
void KeepOnSignal(int slot);

// Holds the signals back: one that comes meanwhile waits. Holding what is
// held already changes nothing.
void HoldSignals();

// Lets held signals act again; one that came meanwhile acts now. At exit
// the signals are let go in any case, after the last line is written.
void ReleaseSignals();
