/*
 * Holds the run's single settings record and fills it with defaults, numbers by plain assignment
 * and texts through a bounded copy. Arrays are cleared before their few nonzero entries are set,
 * so the defaults come out the same whatever the record held before.
 */
#include "settings_record.h"

#include <cstring>

SettingsRecord gSettings;

namespace {

// Copies text with its terminator; every default fits its field.
template <std::size_t N>
void SetText(char (&field)[N], const char *text)
{
	std::size_t len = std::strlen(text);
	// Cuts a longer text to leave room for the terminator: with N = 33, 40 characters become 32.
	if (len >= N)
		len = N - 1;
	std::memcpy(field, text, len);
	field[len] = '\0';
}

} // namespace

void SetDefaultSettings()
{
	SettingsRecord &s = gSettings;

	s.itemPos = 1;
	s.serialPos = 2;
	s.pricePos = 0;
	s.replacementCostPos = 0;
	s.datePurchasedPos = 3;
	s.placePurchasedPos = 0;
	s.streetPos = 0;
	s.cityStateZipPos = 0;
	s.manufacturerPos = 0;
	s.quantityPos = 0;
	s.warrantyPos = 4;
	s.insurancePolicyPos = 0;
	s.insuranceCompanyPos = 0;
	s.descriptionPos = 0;

	s.viewAllGroups = 1;
	for (std::int32_t &v : s.viewGroup)
		v = 0;

	s.screenFontSmall = 0;
	s.screenFontMedium = 1;
	s.screenFontLarge = 0;

	s.cardPort = 1;
	s.primaryKey = 1;
	s.secondaryKey = 2;
	s.tertiaryKey = 3;

	for (std::int32_t &v : s.cardLayout)
		v = 0;
	s.cardLayout[0] = 1;
	s.cardLayout[1] = 1;
	s.cardLayout[2] = 1;
	s.cardLayout[4] = 1;
	s.cardLayout[12] = 2;
	s.cardLayout[16] = 20;
	s.cardLayout[17] = 40;
	s.cardLayout[19] = 60;

	s.cardLines = 63;
	s.cardPort2 = 1;
	s.cardLabels = 1;
	s.cardBlanks = 2;
	s.cardAutowrap = 1;
	s.cardLeftmostColumn = 1;
	s.cardRightmostColumn = 78;

	SetText(s.groupName[0], "Group 1 not used");
	SetText(s.groupName[1], "Group 2 not used");
	SetText(s.groupName[2], "Group 3 not used");
	SetText(s.groupName[3], "Group 4 not used");
	SetText(s.groupName[4], "Group 5 not used");

	SetText(s.mmPhotoDir, "");

	for (char(&player)[kLongTextRoom] : s.mmPlayer)
		SetText(player, "");
	// Must follow the loop, which would empty this entry again.
	SetText(s.mmPlayer[0], "ZELMOR.EXE");

	SetText(s.mmExtension[0], "*");
	for (std::size_t i = 1; i < kMultimediaCount; i++)
		SetText(s.mmExtension[i], "");
}
