/*
 * Runs the labelled writer against the in-memory file layer and checks the bytes it leaves, the
 * calls it makes and what it prints. Each test starts from a legacy file and default settings,
 * changes settings or sets faults, then calls Write and looks at fake::files and fake::calls. The
 * settings, files, faults and counts are globals, so SetUp has to restore them before any change a
 * test makes.
 */
#include "labelled_writer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "fake_dos_calls.h"
#include "settings_record.h"

namespace {

const char kPath[] = "HOARDIX.CFG";
const char kLegacy[] = "legacy content\r\n";
// Compared with the whole of standard output, so a failure must print this line once and nothing
// else.
const char kFailure[] =
        "Could not write updated configuration file HOARDIX.CFG\n";

class WriteLabelledConfigTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		fake::Reset();
		// Old content lets a test tell a replaced file from one that was left alone.
		fake::files[kPath] = kLegacy;
		gSettings = SettingsRecord{};
		SetDefaultSettings();
	}

	// Runs the writer and returns what it printed.
	std::string Write(bool *ok)
	{
		::testing::internal::CaptureStdout();
		*ok = WriteLabelledConfig(kPath);
		return ::testing::internal::GetCapturedStdout();
	}

	// Line n without its CR LF, counted from 1. The file must hold at least n line ends: a failed
	// find gives npos, and npos + 2 wraps round to 1.
	static std::string Line(const std::string &file, int n)
	{
		std::size_t start = 0;
		for (int i = 1; i < n; i++)
			start = file.find("\r\n", start) + 2;
		return file.substr(start, file.find("\r\n", start) - start);
	}
};

TEST_F(WriteLabelledConfigTest, WritesOneCallPerLineAndEndsWithABlankLine)
{
	bool ok = false;
	EXPECT_EQ(Write(&ok), "");
	EXPECT_TRUE(ok);
	const std::string &file = fake::files[kPath];
	// 93 writes produce 107 line ends, so some writes carry more than one CR LF.
	EXPECT_EQ(fake::calls.writes, 93);
	EXPECT_EQ(fake::calls.closes, 1);
	std::size_t crlf = 0;
	for (std::size_t i = file.find("\r\n"); i != std::string::npos;
	     i = file.find("\r\n", i + 2))
		crlf++;
	EXPECT_EQ(crlf, 107u);
	EXPECT_EQ(file.find('\n'), file.find("\r\n") + 1); // no bare LF
	// The legacy reader refuses a file that begins with three asterisks, which keeps a converted
	// file from being converted again.
	EXPECT_EQ(file.substr(0, 3), "***");
	EXPECT_EQ(file.substr(file.size() - 4), "\r\n\r\n");
	EXPECT_EQ(file.find("legacy"), std::string::npos);
}

TEST_F(WriteLabelledConfigTest, RendersValuesAndNumbersTheRepeatedLabels)
{
	gSettings.itemPos = -42;
	gSettings.serialPos = 0;
	gSettings.pricePos = INT32_MIN;
	std::strcpy(gSettings.groupName[1], "");
	// Percent signs must come out as they are, which fails if the name is ever used as a format
	// string.
	std::strcpy(gSettings.groupName[2], "100% %s%n");
	gSettings.cardLayout[0] = 7;
	gSettings.cardLayout[29] = 9;
	std::strcpy(gSettings.mmExtension[3], "MID");
	std::strcpy(gSettings.mmPlayer[3], "PLAY.EXE");
	bool ok = false;
	Write(&ok);
	ASSERT_TRUE(ok);
	const std::string &f = fake::files[kPath];
	struct {
		int line;
		const char *text;
	} expected[] = {
	        {9, "ITEM POS: -42"},
	        {10, "SERIAL POS: 0"},
	        {11, "PRICE POS: -2147483648"},
	        {33, "GROUP 2 NAME: "},
	        {34, "GROUP 3 NAME: 100% %s%n"},
	        {57, "CARD LINE # 0: 7"},
	        {71, "CARD LINE # 14: 0"},
	        {72, "CARD COLUMN 15: 0"},
	        {86, "CARD COLUMN 29: 9"},
	        {99, "MM EXTENSION # 0: *"},
	        {100, "MM PLAYER # 0: ZELMOR.EXE"},
	        {105, "MM EXTENSION # 3: MID"},
	        {106, "MM PLAYER # 3: PLAY.EXE"},
	        {107, ""},
	};
	for (const auto &e : expected)
		EXPECT_EQ(Line(f, e.line), e.text) << "line " << e.line;
}

TEST_F(WriteLabelledConfigTest, WritesTheLongestDatabaseLineWhole)
{
	std::memset(gSettings.currentDatabase, 'D', kDatabaseNameRoom - 1);
	gSettings.currentDatabase[kDatabaseNameRoom - 1] = '\0';
	bool ok = false;
	Write(&ok);
	ASSERT_TRUE(ok);
	// The third write holds 18 label characters, 1023 name characters and CR LF, 1043 bytes in one
	// call.
	EXPECT_EQ(fake::calls.written[2],
	          "CURRENT DATABASE: " + std::string(1023, 'D') + "\r\n");
}

TEST_F(WriteLabelledConfigTest, SecondOpenAttemptFollowsAFirstFailureAtOnce)
{
	fake::faults.failOpens = 1;
	bool ok = false;
	EXPECT_EQ(Write(&ok), "");
	EXPECT_TRUE(ok);
	EXPECT_EQ(fake::calls.opens, 2);
	EXPECT_EQ(fake::calls.writes, 93);
}

TEST_F(WriteLabelledConfigTest, TwoFailedOpensLeaveTheFileAlone)
{
	fake::faults.failOpens = 2;
	bool ok = true;
	EXPECT_EQ(Write(&ok), kFailure);
	EXPECT_FALSE(ok);
	EXPECT_EQ(fake::calls.opens, 2);
	EXPECT_EQ(fake::calls.writes, 0);
	EXPECT_EQ(fake::calls.closes, 0);
	// The fake fails an open before it clears any content, so the old text is still there to
	// compare.
	EXPECT_EQ(fake::files[kPath], kLegacy);
}

TEST_F(WriteLabelledConfigTest, ALostWriteOrCloseIsAFailure)
{
	struct {
		const char *what;
		fake::Faults faults;
		// The failing call is counted too, so a fault at write 50 gives 50. A failed close comes
		// after all 93.
		int writes; // calls made before the writer gave up
	} cases[] = {
	        {"first write fails", {.failWriteCall = 1}, 1},
	        {"a middle write fails", {.failWriteCall = 50}, 50},
	        {"last write fails", {.failWriteCall = 93}, 93},
	        {"a write comes up short", {.shortWriteCall = 10}, 10},
	        {"the close fails", {.failClose = true}, 93},
	};
	for (const auto &c : cases) {
		// The cases share one test body, so each needs a fresh file and fresh counts. This must
		// come before the faults are set, because Reset clears them.
		SetUp();
		fake::faults = c.faults;
		bool ok = true;
		EXPECT_EQ(Write(&ok), kFailure) << c.what;
		EXPECT_FALSE(ok) << c.what;
		EXPECT_EQ(fake::calls.writes, c.writes) << c.what;
		// The handle is closed once even when a write has failed.
		EXPECT_EQ(fake::calls.closes, 1) << c.what;
	}
}

} // namespace
