/*
 * Checks how the old unlabelled settings file is read, from the scanners for a line of numbers and
 * for a word up to the whole load. The load tests put a file into fake::files, call
 * LoadLegacyConfig and compare its verdict and the global gSettings. A file is refused if it is
 * labelled already, if its first line has a caret after the first character, or if it can't be
 * opened or read to the end. The death test covers ReadLegacyConfig, which ends the process on a
 * refusal.
 */
#include "legacy_reader.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake_dos_calls.h"
#include "settings_record.h"

namespace {

struct ScanCase {
	const char *text;
	std::vector<std::int32_t> expected; // for four fields preset to -7
};

// A sign starts a new number even without a blank, so 1-2+3 gives 1, -2 and 3. Anything else that
// is no number ends the scan and leaves the remaining fields at -7: 12abc 3 stores 12 and never
// gets to the 3. A number out of range is clamped and the scan goes on, so 99999999999 5 gives
// INT32_MAX and 5. Numbers beyond the last field are ignored.
const ScanCase kScanCases[] = {
        {"1 2 3 4", {1, 2, 3, 4}},
        {"  1\t\t2 \v3\f4 5", {1, 2, 3, 4}},
        {"+5 -6 -0 +0", {5, -6, 0, 0}},
        {"1-2+3", {1, -2, 3, -7}},
        {"1,2,3", {1, -7, -7, -7}},
        {"1 2 word 4", {1, 2, -7, -7}},
        {"1 - 2", {1, -7, -7, -7}},
        {"", {-7, -7, -7, -7}},
        {"2147483647 -2147483648", {INT32_MAX, INT32_MIN, -7, -7}},
        {"99999999999 5", {INT32_MAX, 5, -7, -7}},
        {"-99999999999 5", {INT32_MIN, 5, -7, -7}},
        {"2147483648 -2147483649", {INT32_MAX, INT32_MIN, -7, -7}},
        {"000000000000000000000042 7", {42, 7, -7, -7}},
        {"12abc 3", {12, -7, -7, -7}},
};

TEST(ScanNumberLine, ScansLikeARunOfDecimalConversions)
{
	for (const ScanCase &c : kScanCases) {
		std::int32_t v[4] = {-7, -7, -7, -7};
		std::int32_t *const fields[] = {&v[0], &v[1], &v[2], &v[3]};
		ScanNumberLine(c.text, fields);
		EXPECT_EQ(std::vector<std::int32_t>(v, v + 4), c.expected)
		        << '"' << c.text << '"';
	}
}

TEST(ScanWord, TakesTheFirstWordWithinItsRoom)
{
	// With room for 8 characters, ABCDEFGHIJ is cut to seven letters and the terminator. A line
	// without a word leaves the old value in place.
	struct {
		const char *text;
		const char *expected;
	} cases[] = {
	        {"HOUSE", "HOUSE"}, {" \tMY DATA.HDX", "MY"},  {"", "old"},
	        {"  \t ", "old"},   {"ABCDEFGHIJ", "ABCDEFG"},
	};
	for (const auto &c : cases) {
		char word[8] = "old";
		ScanWord(c.text, word);
		EXPECT_STREQ(word, c.expected) << '"' << c.text << '"';
	}
}

class LoadLegacyConfigTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		fake::Reset();
		gSettings = SettingsRecord{};
	}
};

TEST_F(LoadLegacyConfigTest, RefusalsComeInOrderAndTouchNothing)
{
	using namespace std::string_literals;
	// The labelled mark is tested before the caret, so ***^x counts as converted. A caret at the
	// very start is no reason to refuse: ^AB is read, but ^A^ is not. Both UTF-16 byte orders are
	// recognised, and two asterisks are not enough in any encoding. The rows with NUL bytes need
	// the s suffix, since a plain literal would end at the first NUL.
	struct {
		std::string line1;
		LegacyVerdict verdict;
	} cases[] = {
	        {"***\r\n", LegacyVerdict::kAlreadyConverted},
	        // A labelled file that an editor saved with a byte-order mark.
	        {"\xEF\xBB\xBF*** H\r\n", LegacyVerdict::kAlreadyConverted},
	        {"\xFF\xFE*\0*\0*\0 \0"s, LegacyVerdict::kAlreadyConverted},
	        {"\xFE\xFF\0*\0*\0*\0 "s, LegacyVerdict::kAlreadyConverted},
	        {"\xEF\xBB\xBF**\r\n", LegacyVerdict::kRead},
	        {"\xFF\xFE*\0*\0"s, LegacyVerdict::kRead},
	        {"\xFE\xFF\0*\0*\0^\0*"s, LegacyVerdict::kRead},
	        {"***^x\r\n", LegacyVerdict::kAlreadyConverted},
	        {"AB^\r\n", LegacyVerdict::kDatabase},
	        {"^A^\r\n", LegacyVerdict::kDatabase},
	        {"^AB\r\n", LegacyVerdict::kRead},
	        {" ***\r\n", LegacyVerdict::kRead},
	        {"**\r\n", LegacyVerdict::kRead},
	        {"\xE9^\r\n", LegacyVerdict::kRead}, // cut before the caret
	};
	for (const auto &c : cases) {
		fake::Reset();
		fake::files["cfg"] = c.line1;
		EXPECT_EQ(LoadLegacyConfig("cfg"), c.verdict)
		        << ::testing::PrintToString(c.line1);
		// A refusal or a read leaves the source file byte for byte as it was.
		EXPECT_EQ(fake::files["cfg"], c.line1);
		EXPECT_EQ(fake::calls.writes, 0);
	}
}

// The mark would cut line 1 before its first byte, and with it the current
// database; the lines behind it are read as ever.
TEST_F(LoadLegacyConfigTest, ALegacyFileIsReadFromBehindItsUtf8Mark)
{
	// The literal is split because a hex escape takes in every hex digit that follows, and D and B
	// are hex digits.
	fake::files["cfg"] = "\xEF\xBB\xBF"
	                     "DB\r\n7\r\n";
	ASSERT_EQ(LoadLegacyConfig("cfg"), LegacyVerdict::kRead);
	EXPECT_STREQ(gSettings.currentDatabase, "DB");
	EXPECT_EQ(gSettings.itemPos, 7);
}

// Shifted or cut settings must never be converted: a read that fails at
// any point, the first or the last, is a file that cannot be read.
TEST_F(LoadLegacyConfigTest, AFailedReadAnywhereMeansTheFileCannotBeRead)
{
	std::string legacy;
	// 21 lines of three bytes make 63 bytes, so the calls tried below run from the first read to
	// the 63rd.
	for (int line = 1; line <= 21; line++)
		legacy += "1\r\n";
	for (int call : {1, 2, 5, 40, 63}) {
		fake::Reset();
		fake::files["cfg"] = legacy;
		fake::faults.failReadCall = call;
		EXPECT_EQ(LoadLegacyConfig("cfg"), LegacyVerdict::kCannotOpen)
		        << "read " << call;
		// The handle is closed even though a read on it failed.
		EXPECT_EQ(fake::calls.closes, 1);
		EXPECT_EQ(fake::files["cfg"], legacy);
	}
}

TEST_F(LoadLegacyConfigTest, MissingFileIsNotCreated)
{
	EXPECT_EQ(LoadLegacyConfig("nowhere"), LegacyVerdict::kCannotOpen);
	// Uses count because operator[] would itself create the entry being tested for.
	EXPECT_EQ(fake::files.count("nowhere"), 0u);
}

TEST_F(LoadLegacyConfigTest, PrimaryKeyZeroBecomesOneAndNothingElseIsFixed)
{
	struct {
		const char *line3;
		std::int32_t primary, secondary, tertiary;
	} cases[] = {
	        {"1 0 0 0 0 0 1 0 0 0", 1, 0, 0},
	        {"1 0 0 0 0 0 1 -1 5 6", -1, 5, 6},
	        {"1 0 0 0 0 0 1 7", 7, 2, 3},
	        {"1 0 0 0 0 0 1 word", 1, 2, 3},
	};
	for (const auto &c : cases) {
		// This doesn't clear gSettings, so the third row gets its 2 and 3 only if the load sets
		// the defaults again after the 5 and 6 of the second.
		fake::Reset();
		fake::files["cfg"] =
		        std::string("DB\r\n\r\n") + c.line3 + "\r\n";
		ASSERT_EQ(LoadLegacyConfig("cfg"), LegacyVerdict::kRead);
		EXPECT_EQ(gSettings.primaryKey, c.primary) << c.line3;
		EXPECT_EQ(gSettings.secondaryKey, c.secondary) << c.line3;
		EXPECT_EQ(gSettings.tertiaryKey, c.tertiary) << c.line3;
	}
}

TEST_F(LoadLegacyConfigTest, WindowComesLastToFirst)
{
	fake::files["cfg"] = "DB\r\n\r\n\r\n\r\n\r\n\r\n0 480 640 10 20\r\n";
	ASSERT_EQ(LoadLegacyConfig("cfg"), LegacyVerdict::kRead);
	EXPECT_EQ(gSettings.screenOptions, 0);
	EXPECT_EQ(gSettings.screenCy, 480);
	EXPECT_EQ(gSettings.screenCx, 640);
	EXPECT_EQ(gSettings.screenY, 10);
	EXPECT_EQ(gSettings.screenX, 20);
}

TEST_F(LoadLegacyConfigTest, TextDefaultsGiveWayToMissingLines)
{
	// Only two lines exist. Text fields whose lines are missing end up empty, while numbers that
	// aren't given keep their defaults.
	fake::files["cfg"] = "DB\r\n1 2 3 4 5 6 7 8 9 10\r\n";
	ASSERT_EQ(LoadLegacyConfig("cfg"), LegacyVerdict::kRead);
	EXPECT_STREQ(gSettings.currentDatabase, "DB");
	EXPECT_EQ(gSettings.manufacturerPos, 9);
	EXPECT_EQ(gSettings.quantityPos, 10);
	EXPECT_EQ(gSettings.warrantyPos, 4); // default: no 11th number
	EXPECT_STREQ(gSettings.groupName[0], "");
	EXPECT_STREQ(gSettings.mmExtension[0], "");
	EXPECT_STREQ(gSettings.mmPlayer[0], "");
	EXPECT_EQ(fake::calls.closes, 1);
}

TEST(ReadLegacyConfigDeathTest, RefusalEndsTheProcessWithStatusZero)
{
	// EXPECT_EXIT runs its statement in a child process, so the exit doesn't end the test run and
	// this file serves both checks.
	fake::Reset();
	fake::files["cfg"] = "*** Hoardix Configuration File ***\r\n";
	// The reason goes to standard error, naming the file.
	EXPECT_EXIT(ReadLegacyConfig("cfg"), ::testing::ExitedWithCode(0),
	            "^HOARDIX_UPD: cfg: labelled already");
	EXPECT_EXIT(ReadLegacyConfig("missing"), ::testing::ExitedWithCode(0),
	            "^HOARDIX_UPD: missing: No such file or directory\n$");
}

} // namespace
