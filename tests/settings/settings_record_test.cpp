/*
 * Checks what SetDefaultSettings writes into the global gSettings and what it leaves alone. The
 * fixture's tests start from a record full of stale bytes, so a field the defaults skip can't pass
 * for a zero. The last test starts from a zeroed record instead and looks at the fields that have
 * no default. All of them share the one record, so each run sets its start state before the call.
 */
#include "settings_record.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

class SettingsRecordTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		// Stale values everywhere, to see what the defaults overwrite.
		std::memset(&gSettings, 0x55, sizeof gSettings);
		// The fill leaves no terminator in this text, and the defaults leave the field alone, so
		// it is ended here.
		gSettings.currentDatabase[0] = '\0';
	}
};

TEST_F(SettingsRecordTest, CardLayoutHasExactlyItsEightDefaults)
{
	SetDefaultSettings();
	// The nonzero entries are 0, 1, 2, 4, 12, 16, 17 and 19; the zeros are compared too, as they
	// must replace stale bytes.
	const std::int32_t expected[kCardLayoutCount] = {
	        1, 1,  1,  0, 1,  0, 0, 0, 0, 0, 0, 0, 2, 0, 0,
	        0, 20, 40, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	for (std::size_t i = 0; i < kCardLayoutCount; i++)
		EXPECT_EQ(gSettings.cardLayout[i], expected[i])
		        << "entry " << i;
}

TEST_F(SettingsRecordTest, TextDefaults)
{
	SetDefaultSettings();
	EXPECT_STREQ(gSettings.mmPlayer[0], "ZELMOR.EXE");
	EXPECT_STREQ(gSettings.mmExtension[0], "*");
	for (std::size_t i = 1; i < kMultimediaCount; i++) {
		EXPECT_STREQ(gSettings.mmPlayer[i], "");
		EXPECT_STREQ(gSettings.mmExtension[i], "");
	}
	EXPECT_STREQ(gSettings.mmPhotoDir, "");
	// The number in the text is the index plus one: entry 2 reads "Group 3".
	EXPECT_STREQ(gSettings.groupName[0], "Group 1 not used");
	EXPECT_STREQ(gSettings.groupName[2], "Group 3 not used");
	EXPECT_STREQ(gSettings.groupName[4], "Group 5 not used");
}

TEST_F(SettingsRecordTest, NumberDefaults)
{
	SetDefaultSettings();
	const SettingsRecord &s = gSettings;
	const std::int32_t positions[] = {s.itemPos,
	                                  s.serialPos,
	                                  s.pricePos,
	                                  s.replacementCostPos,
	                                  s.datePurchasedPos,
	                                  s.placePurchasedPos,
	                                  s.streetPos,
	                                  s.cityStateZipPos,
	                                  s.manufacturerPos,
	                                  s.quantityPos,
	                                  s.warrantyPos,
	                                  s.insurancePolicyPos,
	                                  s.insuranceCompanyPos,
	                                  s.descriptionPos};
	// Paired by index with the list above: item 1, serial 2, date purchased 3, warranty 4. A field
	// added to one list must be added to the other at the same place.
	const std::int32_t expectedPositions[] = {1, 2, 0, 0, 3, 0, 0,
	                                          0, 0, 0, 4, 0, 0, 0};
	for (std::size_t i = 0; i < std::size(positions); i++)
		EXPECT_EQ(positions[i], expectedPositions[i])
		        << "position " << i;

	EXPECT_EQ(s.viewAllGroups, 1);
	for (std::int32_t v : s.viewGroup)
		EXPECT_EQ(v, 0);
	EXPECT_EQ(s.primaryKey, 1);
	EXPECT_EQ(s.secondaryKey, 2);
	EXPECT_EQ(s.tertiaryKey, 3);
	EXPECT_EQ(s.screenFontSmall, 0);
	EXPECT_EQ(s.screenFontMedium, 1);
	EXPECT_EQ(s.screenFontLarge, 0);
	EXPECT_EQ(s.cardPort, 1);
	EXPECT_EQ(s.cardLines, 63);
	EXPECT_EQ(s.cardBlanks, 2);
	EXPECT_EQ(s.cardPort2, 1);
	EXPECT_EQ(s.cardLabels, 1);
	EXPECT_EQ(s.cardAutowrap, 1);
	EXPECT_EQ(s.cardLeftmostColumn, 1);
	EXPECT_EQ(s.cardRightmostColumn, 78);
}

// Without the fixture no stale fill runs, but earlier tests may have left values in the record,
// hence the reset.
TEST(SettingsRecordStart, FieldsWithoutDefaultKeepTheStartState)
{
	// The record starts zeroed; the defaults leave the current database
	// and the window placement alone.
	gSettings = SettingsRecord{};
	SetDefaultSettings();
	EXPECT_STREQ(gSettings.currentDatabase, "");
	EXPECT_EQ(gSettings.screenOptions, 0);
	EXPECT_EQ(gSettings.screenX, 0);
	EXPECT_EQ(gSettings.screenY, 0);
	EXPECT_EQ(gSettings.screenCx, 0);
	EXPECT_EQ(gSettings.screenCy, 0);
}

} // namespace
