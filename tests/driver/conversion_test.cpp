/*
 * Runs the conversion in process over a fake file layer and checks the printed text, the returned
 * status and the effect on files. The fakes are shared global state, so each run resets them
 * first.
 */
#include "conversion.h"

#include <gtest/gtest.h>
#include <string>

#include "fake_dos_calls.h"

namespace {

std::string RunTool(std::initializer_list<const char *> args, int *status)
{
	// Room for three arguments and a closing null, as main would receive.
	char *argv[4] = {};
	int argc = 0;
	for (const char *a : args)
		argv[argc++] = const_cast<char *>(a);
	::testing::internal::CaptureStdout();
	*status = RunConversion(argc, argv);
	return ::testing::internal::GetCapturedStdout();
}

TEST(RunConversion, PrintsOneLinePerWriterOutcome)
{
	struct {
		const char *what;
		int writerOpenFailures;
		const char *printed;
	} cases[] = {
	        {"success", 0, "Conversion successful\n"},
	        {"first write open fails", 1, "Conversion successful\n"},
	        {"both write opens fail", 2,
	         "Could not write updated configuration file CFG\n"},
	};
	for (const auto &c : cases) {
		fake::Reset();
		fake::files["CFG"] = "DB\r\n";
		fake::faults.failOpenFrom = 2; // the reader's open is the first
		// A count of 1 fails open 2 and lets open 3 succeed; 2 fails both.
		fake::faults.failOpens = c.writerOpenFailures;
		int status = -1;
		EXPECT_EQ(RunTool({"HOARDIX_UPD", "CFG", "ignored"}, &status),
		          c.printed)
		        << c.what;
		// Status 0 is expected even when writing fails; the printed line alone tells the outcomes
		// apart.
		EXPECT_EQ(status, 0) << c.what;
		bool rewritten = fake::files["CFG"].starts_with("***");
		EXPECT_EQ(rewritten, c.writerOpenFailures < 2) << c.what;
	}
}

TEST(RunConversion, UsageWithoutAnArgument)
{
	fake::Reset();
	int status = -1;
	EXPECT_EQ(RunTool({"HOARDIX_UPD"}, &status),
	          "usage: HOARDIX_UPD configuration_file_name\n");
	EXPECT_EQ(status, 0);
	EXPECT_EQ(fake::calls.opens, 0);
}

} // namespace
