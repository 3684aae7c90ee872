#include "failure_reason.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kReasonRoom = 512;
char reason[kReasonRoom];
char lastStep[kReasonRoom];
char afterCommit[kReasonRoom];

// Appends text to to, cut to fit.
void AppendTo(char (&to)[kReasonRoom], const char *text)
{
	std::size_t len = std::strlen(to);
	for (; *text != '\0' && len < sizeof to - 1; text++)
		to[len++] = *text;
	to[len] = '\0';
}

void Append(const char *text)
{
	AppendTo(reason, text);
}

} // namespace

void ForgetFailure()
{
	reason[0] = '\0';
	lastStep[0] = '\0';
}

void NoteFailure(const char *why)
{
	lastStep[0] = '\0';
	AppendTo(lastStep, why);
	if (reason[0] == '\0')
		Append(why);
}

const char *LastStepReason()
{
	return lastStep[0] == '\0' ? "failed" : lastStep;
}

void NoteAfterCommit(const char *what)
{
	if (afterCommit[0] != '\0')
		AppendTo(afterCommit, "; ");
	AppendTo(afterCommit, what);
}

void NoteFailureContext(const char *doing)
{
	char cause[sizeof reason];
	std::memcpy(cause, reason, sizeof reason);
	reason[0] = '\0';
	Append(doing);
	Append(": ");
	Append(cause[0] == '\0' ? "failed" : cause);
}

void NoteAfterFailure(const char *more)
{
	if (reason[0] != '\0')
		Append("; ");
	Append(more);
}

void NoteKeptIn(const char *name)
{
	if (reason[0] != '\0')
		Append("; ");
	Append("the old content is kept in ");
	Append(name);
}

void NoteLeftBehind(const char *name, const char *why)
{
	if (reason[0] != '\0')
		Append("; ");
	Append(name);
	Append(" is left behind: ");
	Append(why);
}

const char *FailureReason()
{
	return reason;
}

void ReportFailureReason(const char *name)
{
	// After the outcome line, also where both go to one file; nothing is
	// left to tell a failure to print them to.
	(void)std::fflush(stdout);
	(void)std::fprintf(stderr, "HOARDIX_UPD: %s: %s\n", name,
	                   reason[0] == '\0' ? "failed" : reason);
}

void ReportAfterCommit(const char *name)
{
	if (afterCommit[0] == '\0')
		return;
	(void)std::fflush(stdout);
	(void)std::fprintf(stderr, "HOARDIX_UPD: %s: converted, but %s\n", name,
	                   afterCommit);
}
