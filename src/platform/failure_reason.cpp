#include "failure_reason.h"

#include <cstdio>
#include <cstring>

namespace {

char reason[512];

// Appends text to reason, cut to fit.
void Append(const char *text)
{
	std::size_t len = std::strlen(reason);
	for (; *text != '\0' && len < sizeof reason - 1; text++)
		reason[len++] = *text;
	reason[len] = '\0';
}

} // namespace

void ForgetFailure()
{
	reason[0] = '\0';
}

void NoteFailure(const char *why)
{
	if (reason[0] == '\0')
		Append(why);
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
