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

void NoteAfterFailure(const char *more)
{
	if (reason[0] != '\0')
		Append("; ");
	Append(more);
}

const char *FailureReason()
{
	return reason;
}

void ReportFailureReason(const char *name)
{
	// Nothing is left to tell a failure to print this to.
	(void)std::fprintf(stderr, "HOARDIX_UPD: %s: %s\n", name,
	             reason[0] == '\0' ? "failed" : reason);
}
