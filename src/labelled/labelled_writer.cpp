#include "labelled_writer.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "os2file.h"
#include "settings_record.h"

namespace
{

// The longest line is the current database: its 18-byte label, 1,023
// characters and CR LF. It is written whole, in one write.
constexpr int kLineBufferSize = 1024 + 32;
static_assert(kLineBufferSize > 18 + (kDatabaseNameRoom - 1) + 2);

struct Output {
	HFILE file;
	bool ok; // false from the first failed or short write on
};

// Formats one line and hands it to the file in one write. After a failure
// the remaining lines are skipped: the run is already lost.
void WriteLine(Output &out, const char *format, ...)
{
	if (!out.ok)
		return;
	char line[kLineBufferSize];
	va_list args;
	va_start(args, format);
	int len = std::vsnprintf(line, sizeof line, format, args);
	va_end(args);
	if (len < 0 || len >= static_cast<int>(sizeof line)) {
		out.ok = false;
		return;
	}
	ULONG written = 0;
	if (DosWrite(out.file, line, static_cast<ULONG>(len), &written) !=
	            NO_ERROR ||
	    written != static_cast<ULONG>(len))
		out.ok = false;
}

void WriteNumber(Output &out, const char *label, std::int32_t value)
{
	WriteLine(out, "%s: %" PRId32 "\r\n", label, value);
}

void WriteText(Output &out, const char *label, const char *value)
{
	WriteLine(out, "%s: %s\r\n", label, value);
}

void WriteDisplaySection(Output &out, const SettingsRecord &s)
{
	WriteLine(out,
	          "\r\nDisplay positioning of each field on screen\r\n\r\n");
	WriteNumber(out, "ITEM POS", s.itemPos);
	WriteNumber(out, "SERIAL POS", s.serialPos);
	WriteNumber(out, "PRICE POS", s.pricePos);
	WriteNumber(out, "REPLACEMENT COST POS", s.replacementCostPos);
	WriteNumber(out, "DATE PURCHASED POS", s.datePurchasedPos);
	WriteNumber(out, "PLACE PURCHASED POS", s.placePurchasedPos);
	WriteNumber(out, "STREET POS", s.streetPos);
	WriteNumber(out, "CITY-STATE-ZIP POS", s.cityStateZipPos);
	WriteNumber(out, "MANUFACTURER POS", s.manufacturerPos);
	WriteNumber(out, "QUANTITY POS", s.quantityPos);
	WriteNumber(out, "WARRANTY POS", s.warrantyPos);
	WriteNumber(out, "INSURANCE POLICY POS", s.insurancePolicyPos);
	WriteNumber(out, "INSURANCE COMPANY POS", s.insuranceCompanyPos);
	WriteNumber(out, "DESCRIPTION POS", s.descriptionPos);
}

void WriteGroupSection(Output &out, const SettingsRecord &s)
{
	WriteLine(out, "\r\nDefault group to display\r\n\r\n");
	WriteNumber(out, "VIEW ALL GROUPS", s.viewAllGroups);
	// Groups are numbered from 1 in the labels.
	for (std::size_t i = 0; i < kGroupCount; i++)
		WriteLine(out, "VIEW GROUP %zu: %" PRId32 "\r\n", i + 1,
		          s.viewGroup[i]);
	for (std::size_t i = 0; i < kGroupCount; i++)
		WriteLine(out, "GROUP %zu NAME: %s\r\n", i + 1, s.groupName[i]);
}

void WriteSortingSection(Output &out, const SettingsRecord &s)
{
	WriteLine(out, "\r\nSorting\r\n\r\n");
	WriteNumber(out, "PRIMARY KEY", s.primaryKey);
	WriteNumber(out, "SECONDARY KEY", s.secondaryKey);
	WriteNumber(out, "TERTIARY KEY", s.tertiaryKey);
}

void WriteScreenSection(Output &out, const SettingsRecord &s)
{
	WriteLine(out, "\r\nScreen Display Information\r\n\r\n");
	WriteNumber(out, "SCREEN OPTIONS", s.screenOptions);
	WriteNumber(out, "SCREEN X", s.screenX);
	WriteNumber(out, "SCREEN Y", s.screenY);
	WriteNumber(out, "SCREEN CX", s.screenCx);
	WriteNumber(out, "SCREEN CY", s.screenCy);
	WriteNumber(out, "SCREEN FONT SMALL", s.screenFontSmall);
	WriteNumber(out, "SCREEN FONT MEDIUM", s.screenFontMedium);
	WriteNumber(out, "SCREEN FONT LARGE", s.screenFontLarge);
}

void WritePrintingSection(Output &out, const SettingsRecord &s)
{
	WriteLine(out, "\r\nPrinting\r\n\r\n");
	// Card lines are labelled from 0, card columns by their array index.
	for (std::size_t i = 0; i < kCardLineCount; i++)
		WriteLine(out, "CARD LINE # %zu: %" PRId32 "\r\n", i,
		          s.cardLayout[i]);
	for (std::size_t i = kCardLineCount; i < kCardLayoutCount; i++)
		WriteLine(out, "CARD COLUMN %zu: %" PRId32 "\r\n", i,
		          s.cardLayout[i]);
	WriteNumber(out, "CARD PORT", s.cardPort);
	WriteNumber(out, "CARD LINES", s.cardLines);
	WriteNumber(out, "CARD BLANKS", s.cardBlanks);
	WriteNumber(out, "CARD PORT2", s.cardPort2);
	WriteNumber(out, "CARD LABELS", s.cardLabels);
	WriteNumber(out, "CARD AUTOWRAP", s.cardAutowrap);
	WriteNumber(out, "CARD LEFTMOST COLUMN", s.cardLeftmostColumn);
	WriteNumber(out, "CARD RIGHTMOST COLUMN", s.cardRightmostColumn);
}

void WriteMultimediaSection(Output &out, const SettingsRecord &s)
{
	WriteLine(out, "\r\nMultimedia\r\n\r\n");
	WriteText(out, "MM PHOTO DIR", s.mmPhotoDir);
	for (std::size_t i = 0; i < kMultimediaCount; i++) {
		WriteLine(out, "MM EXTENSION # %zu: %s\r\n", i,
		          s.mmExtension[i]);
		WriteLine(out, "MM PLAYER # %zu: %s\r\n", i, s.mmPlayer[i]);
	}
}

bool OpenForWriting(const char *path, HFILE *file)
{
	ULONG action = 0;
	return DosOpen(path, file, &action, 0, FILE_NORMAL,
	               OPEN_ACTION_CREATE_IF_NEW |
	                       OPEN_ACTION_REPLACE_IF_EXISTS,
	               OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYREADWRITE,
	               nullptr) == NO_ERROR;
}

} // namespace

bool WriteLabelledConfig(const char *path)
{
	Output out = {0, true};
	// One immediate second attempt, whatever the first one's error.
	if (!OpenForWriting(path, &out.file) &&
	    !OpenForWriting(path, &out.file)) {
		std::printf("Could not write updated configuration file %s\n",
		            path);
		return false;
	}

	const SettingsRecord &s = gSettings;
	WriteLine(out, "*** Hoardix Configuration File ***\r\n\r\n");
	WriteLine(out, "Edit this file with considerable care\r\n\r\n");
	WriteText(out, "CURRENT DATABASE", s.currentDatabase);
	WriteDisplaySection(out, s);
	WriteGroupSection(out, s);
	WriteSortingSection(out, s);
	WriteScreenSection(out, s);
	WritePrintingSection(out, s);
	WriteMultimediaSection(out, s);
	WriteLine(out, "\r\n");

	// A close that fails may have lost what was written: not a success.
	if (DosClose(out.file) != NO_ERROR)
		out.ok = false;
	if (!out.ok)
		std::printf("Could not write updated configuration file %s\n",
		            path);
	return out.ok;
}
