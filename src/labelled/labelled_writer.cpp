#include "labelled_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "dos_calls.h"
#include "failure_reason.h"
#include "settings_record.h"
#include "standard_streams.h"

namespace {

// The longest line is the current database: its 18-byte label, 1,023
// characters and CR LF. It is written whole, in one write.
constexpr std::size_t kLineRoom = 1024 + 32;
static_assert(kLineRoom > 18 + (kDatabaseNameRoom - 1) + 2);

struct Output {
	HFILE file;
	bool ok; // false from the first failed or short write on
};

// One line of the file, built up piece by piece.
struct Line {
	char text[kLineRoom];
	std::size_t len;
	bool overflow;
};

void Add(Line &line, const char *s)
{
	std::size_t n = std::strlen(s);
	if (n > kLineRoom - line.len) {
		line.overflow = true;
		return;
	}
	std::memcpy(line.text + line.len, s, n);
	line.len += n;
}

// Decimal, as any integer type renders it.
template <typename Int>
void AddNumber(Line &line, Int value)
{
	char digits[24] = {};
	std::to_chars(digits, digits + sizeof digits - 1, value);
	Add(line, digits);
}

// Hands the line to the file in one write. After a failure the remaining
// lines are skipped: the run is already lost.
void Emit(Output &out, const Line &line)
{
	if (!out.ok)
		return;
	ULONG written = 0;
	if (line.overflow ||
	    DosWrite(out.file, line.text, static_cast<ULONG>(line.len),
	             &written) != NO_ERROR ||
	    written != line.len) {
		NoteFailure("a write was cut short");
		out.ok = false;
	}
}

// A line without a value, written as it stands.
void WriteRaw(Output &out, const char *text)
{
	Line line{};
	Add(line, text);
	Emit(out, line);
}

// "<head><index><tail>: <value>" lines; head alone for labels without an
// index. A value is inserted as it stands, never read as a format.
constexpr std::size_t kNoIndex = SIZE_MAX;

void AddLabel(Line &line, const char *head, std::size_t index, const char *tail)
{
	Add(line, head);
	if (index != kNoIndex)
		AddNumber(line, index);
	Add(line, tail);
	Add(line, ": ");
}

void WriteNumber(Output &out, const char *head, std::int32_t value,
                 std::size_t index = kNoIndex, const char *tail = "")
{
	Line line{};
	AddLabel(line, head, index, tail);
	AddNumber(line, value);
	Add(line, "\r\n");
	Emit(out, line);
}

void WriteText(Output &out, const char *head, const char *value,
               std::size_t index = kNoIndex, const char *tail = "")
{
	Line line{};
	AddLabel(line, head, index, tail);
	Add(line, value);
	Add(line, "\r\n");
	Emit(out, line);
}

void WriteDisplaySection(Output &out, const SettingsRecord &s)
{
	WriteRaw(out,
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
	WriteRaw(out, "\r\nDefault group to display\r\n\r\n");
	WriteNumber(out, "VIEW ALL GROUPS", s.viewAllGroups);
	// Groups are numbered from 1 in the labels.
	for (std::size_t i = 0; i < kGroupCount; i++)
		WriteNumber(out, "VIEW GROUP ", s.viewGroup[i], i + 1);
	for (std::size_t i = 0; i < kGroupCount; i++)
		WriteText(out, "GROUP ", s.groupName[i], i + 1, " NAME");
}

void WriteSortingSection(Output &out, const SettingsRecord &s)
{
	WriteRaw(out, "\r\nSorting\r\n\r\n");
	WriteNumber(out, "PRIMARY KEY", s.primaryKey);
	WriteNumber(out, "SECONDARY KEY", s.secondaryKey);
	WriteNumber(out, "TERTIARY KEY", s.tertiaryKey);
}

void WriteScreenSection(Output &out, const SettingsRecord &s)
{
	WriteRaw(out, "\r\nScreen Display Information\r\n\r\n");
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
	WriteRaw(out, "\r\nPrinting\r\n\r\n");
	// Card lines are labelled from 0, card columns by their array index.
	for (std::size_t i = 0; i < kCardLineCount; i++)
		WriteNumber(out, "CARD LINE # ", s.cardLayout[i], i);
	for (std::size_t i = kCardLineCount; i < kCardLayoutCount; i++)
		WriteNumber(out, "CARD COLUMN ", s.cardLayout[i], i);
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
	WriteRaw(out, "\r\nMultimedia\r\n\r\n");
	WriteText(out, "MM PHOTO DIR", s.mmPhotoDir);
	// Extension and player of one association stand together, from 0.
	for (std::size_t i = 0; i < kMultimediaCount; i++) {
		WriteText(out, "MM EXTENSION # ", s.mmExtension[i], i);
		WriteText(out, "MM PLAYER # ", s.mmPlayer[i], i);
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

void ReportFailure(const char *path)
{
	PrintOutcome("Could not write updated configuration file ", path, "");
	ReportFailureReason(path);
}

} // namespace

bool WriteLabelledConfig(const char *path)
{
	Output out = {0, true};
	// One immediate second attempt, whatever the first one's error.
	if (!OpenForWriting(path, &out.file) &&
	    !OpenForWriting(path, &out.file)) {
		ReportFailure(path);
		return false;
	}

	const SettingsRecord &s = gSettings;
	WriteRaw(out, "*** Hoardix Configuration File ***\r\n\r\n");
	WriteRaw(out, "Edit this file with considerable care\r\n\r\n");
	WriteText(out, "CURRENT DATABASE", s.currentDatabase);
	WriteDisplaySection(out, s);
	WriteGroupSection(out, s);
	WriteSortingSection(out, s);
	WriteScreenSection(out, s);
	WritePrintingSection(out, s);
	WriteMultimediaSection(out, s);
	WriteRaw(out, "\r\n");

	// The close reports whether the file really holds what was written.
	if (DosClose(out.file) != NO_ERROR)
		out.ok = false;
	if (!out.ok)
		ReportFailure(path);
	return out.ok;
}
