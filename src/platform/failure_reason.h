// Why the current file operation failed, in words for the user: noted where
// the failure happens, read by whoever reports the outcome.
//
// A reason has three parts, whatever order they are noted in: what was
// being done, the first failure's cause, and after a semicolon what the
// user must also know (a file left behind, where the old content is kept).
#pragma once

// Forgets the last reason: a new operation begins.
void ForgetFailure();

// Records reason, unless one is recorded already: the first failure is the
// cause, what fails after it only follows from it.
void NoteFailure(const char *why);

// The reason of the last step that failed, also when it was not the first:
// what a clean-up step reports about itself.
const char *LastStepReason();

// Puts what was being done in front of the cause.
void NoteFailureContext(const char *doing);

// Adds what the user must also know.
void NoteAfterFailure(const char *more);

// Adds where the old content is kept, when it could not be put back.
void NoteKeptIn(const char *name);

// Adds that the file name stays behind, and why.
void NoteLeftBehind(const char *name, const char *why);

// Adds, after a commit that could not be undone, where the file it
// replaced is kept and why it was not to be replaced.
void NoteReplacedKeptIn(const char *name, const char *why);

// Adds, after a rename away that could not be undone, where the file that
// had the name is kept and why it is not back.
void NoteMovedTo(const char *name, const char *why);

// Adds what went wrong after the file was converted: the conversion
// stands, and the user must know what did not follow it.
void NoteAfterCommit(const char *what);

// The recorded reason, or "" when there is none.
const char *FailureReason();

// Writes "HOARDIX_UPD: NAME: reason" on standard error: the line that goes
// with a failure's outcome line, for the user who must know what to mend.
void ReportFailureReason(const char *name);

// After a success: writes "HOARDIX_UPD: NAME: converted, but ..." with
// what the user must also know, a file left behind for one, when anything
// was noted.
void ReportAfterSuccess(const char *name);
