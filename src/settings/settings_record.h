// The settings of one configuration file, as the legacy reader fills them and
// the labelled writer prints them. One record exists for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t kGroupCount = 5;
constexpr std::size_t kCardLineCount = 15;
constexpr std::size_t kCardLayoutCount = 2 * kCardLineCount;
constexpr std::size_t kMultimediaCount = 4;

// Room of each kind of text, terminator included.
constexpr std::size_t kShortTextRoom = 33;      // group names, extensions
constexpr std::size_t kLongTextRoom = 256;      // photo directory, players
constexpr std::size_t kDatabaseNameRoom = 1024; // the longest legacy line 1

struct SettingsRecord {
	char currentDatabase[kDatabaseNameRoom];

	std::int32_t itemPos;
	std::int32_t serialPos;
	std::int32_t pricePos;
	std::int32_t replacementCostPos;
	std::int32_t datePurchasedPos;
	std::int32_t placePurchasedPos;
	std::int32_t streetPos;
	std::int32_t cityStateZipPos;
	std::int32_t manufacturerPos;
	std::int32_t quantityPos;
	std::int32_t warrantyPos;
	std::int32_t insurancePolicyPos;
	std::int32_t insuranceCompanyPos;
	std::int32_t descriptionPos;

	std::int32_t viewAllGroups;
	std::int32_t viewGroup[kGroupCount];
	char groupName[kGroupCount][kShortTextRoom];

	std::int32_t primaryKey;
	std::int32_t secondaryKey;
	std::int32_t tertiaryKey;

	// Placement of the application window: flags, position and size.
	std::int32_t screenOptions;
	std::int32_t screenX;
	std::int32_t screenY;
	std::int32_t screenCx;
	std::int32_t screenCy;
	std::int32_t screenFontSmall;
	std::int32_t screenFontMedium;
	std::int32_t screenFontLarge;

	// Entries 0-14 are card line numbers, 15-29 card columns; line k and
	// column 15 + k belong together.
	std::int32_t cardLayout[kCardLayoutCount];
	std::int32_t cardPort;
	std::int32_t cardLines;
	std::int32_t cardBlanks;
	std::int32_t cardPort2;
	std::int32_t cardLabels;
	std::int32_t cardAutowrap;
	std::int32_t cardLeftmostColumn;
	std::int32_t cardRightmostColumn;

	char mmPhotoDir[kLongTextRoom];
	char mmExtension[kMultimediaCount][kShortTextRoom];
	char mmPlayer[kMultimediaCount][kLongTextRoom];
};

// The record of the run. Zero in every field at program start.
extern SettingsRecord gSettings;

// Stores every default into gSettings. currentDatabase and the five window
// values have none and are left as they are.
void SetDefaultSettings();
