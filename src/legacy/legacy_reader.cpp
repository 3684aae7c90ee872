#include "legacy_reader.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "dos_calls.h"
#include "failure_reason.h"
#include "line_input.h"
#include "settings_record.h"
#include "standard_streams.h"

namespace {

constexpr std::size_t kLineRoom = 1024;
constexpr std::int32_t kLineLimit = 1024;
// A text line is read with the LF before it and the CR behind it.
constexpr std::int32_t kShortTextLimit = kShortTextRoom + 2;
constexpr std::int32_t kLongTextLimit = kLongTextRoom + 2;

bool IsSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
	       c == '\r';
}

bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

// One "%d" conversion at *p. Consumes every digit even past the 32-bit
// range, so the next conversion begins behind the number.
bool ScanInt32(const char *&p, std::int32_t *out)
{
	const char *q = p;
	while (IsSpace(*q))
		q++;
	bool negative = *q == '-';
	if (*q == '-' || *q == '+')
		q++;
	if (!IsDigit(*q))
		return false;
	// Magnitude, held at one past INT32_MAX so both limits stay reachable.
	constexpr std::int64_t kCap = std::int64_t{INT32_MAX} + 1;
	std::int64_t magnitude = 0;
	for (; IsDigit(*q); q++) {
		magnitude = magnitude * 10 + (*q - '0');
		if (magnitude > kCap)
			magnitude = kCap;
	}
	std::int64_t value = negative ? -magnitude : magnitude;
	if (value > INT32_MAX)
		value = INT32_MAX;
	*out = static_cast<std::int32_t>(value);
	p = q;
	return true;
}

// Lines 2 to 7: the fields that each line's numbers go to, in order.
void ReadNumberLines(HFILE file, char *line)
{
	SettingsRecord &s = gSettings;
	std::int32_t *const line2[] = {
	        &s.itemPos,
	        &s.serialPos,
	        &s.pricePos,
	        &s.replacementCostPos,
	        &s.datePurchasedPos,
	        &s.placePurchasedPos,
	        &s.streetPos,
	        &s.cityStateZipPos,
	        &s.manufacturerPos,
	        &s.quantityPos,
	        &s.warrantyPos,
	        &s.insurancePolicyPos,
	        &s.insuranceCompanyPos,
	        &s.descriptionPos,
	};
	std::int32_t *const line3[] = {
	        &s.viewAllGroups,   &s.viewGroup[0],    &s.viewGroup[1],
	        &s.viewGroup[2],    &s.viewGroup[3],    &s.viewGroup[4],
	        &s.cardPort,        &s.primaryKey,      &s.secondaryKey,
	        &s.tertiaryKey,     &s.screenFontSmall, &s.screenFontMedium,
	        &s.screenFontLarge,
	};
	std::int32_t *line4[kCardLineCount];
	std::int32_t *line5[kCardLineCount];
	for (std::size_t k = 0; k < kCardLineCount; k++) {
		line4[k] = &s.cardLayout[k];
		line5[k] = &s.cardLayout[kCardLineCount + k];
	}
	std::int32_t *const line6[] = {
	        &s.cardLines,           &s.cardBlanks,   &s.cardPort2,
	        &s.cardLabels,          &s.cardAutowrap, &s.cardLeftmostColumn,
	        &s.cardRightmostColumn,
	};
	// The window comes as height, width, then position, last to first.
	std::int32_t *const line7[] = {
	        &s.screenOptions, &s.screenCy, &s.screenCx,
	        &s.screenY,       &s.screenX,
	};
	const std::span<std::int32_t *const> lines[] = {
	        line2, line3, line4, line5, line6, line7,
	};
	for (std::span<std::int32_t *const> fields : lines) {
		ReadRawLine({line, kLineRoom}, kLineLimit, file);
		ScanNumberLine(line, fields);
	}
}

// Lines 8 to 21 go straight into their text fields.
void ReadTextLines(HFILE file)
{
	SettingsRecord &s = gSettings;
	for (char(&name)[kShortTextRoom] : s.groupName)
		ReadRawLine(name, kShortTextLimit, file);
	ReadRawLine(s.mmPhotoDir, kLongTextLimit, file);
	for (std::size_t i = 0; i < kMultimediaCount; i++) {
		ReadRawLine(s.mmExtension[i], kShortTextLimit, file);
		ReadRawLine(s.mmPlayer[i], kLongTextLimit, file);
	}
}

// A labelled file that an editor saved with a byte-order mark, in UTF-8 or
// in UTF-16 of either byte order, is converted already: reading it as a
// legacy file would replace the user's settings by defaults. A legacy file
// with a UTF-8 mark is read from behind it, or the mark would cut away the
// current database. False when it is not a marked labelled file, and also
// when the read failed (the close reports that).
bool BeginsWithMarkedTitle(HFILE file, LegacyVerdict *verdict)
{
	static const unsigned char kMarked[][8] = {
	        {0xEF, 0xBB, 0xBF, '*', '*', '*'},
	        {0xFF, 0xFE, '*', 0, '*', 0, '*', 0},
	        {0xFE, 0xFF, 0, '*', 0, '*', 0, '*'},
	};
	static const std::size_t kLength[] = {6, 8, 8};
	constexpr std::size_t kUtf8Mark = 3;
	unsigned char head[8] = {};
	ULONG got = 0;
	ULONG at = 0;
	if (DosRead(file, head, sizeof head, &got) != NO_ERROR)
		return false;
	for (std::size_t i = 0; i < std::size(kMarked); i++) {
		if (got >= kLength[i] &&
		    std::memcmp(head, kMarked[i], kLength[i]) == 0) {
			*verdict = LegacyVerdict::kAlreadyConverted;
			return true;
		}
	}
	bool utf8 = got >= kUtf8Mark &&
	            std::memcmp(head, kMarked[0], kUtf8Mark) == 0;
	DosSetFilePtr(file, utf8 ? static_cast<long>(kUtf8Mark) : 0, FILE_BEGIN,
	              &at);
	return false;
}

} // namespace

void ScanNumberLine(const char *text, std::span<std::int32_t *const> fields)
{
	const char *p = text;
	for (std::int32_t *field : fields)
		if (!ScanInt32(p, field))
			return;
}

void ScanWord(const char *text, std::span<char> word)
{
	while (IsSpace(*text))
		text++;
	if (*text == '\0' || word.empty())
		return;
	std::size_t n = 0;
	for (; *text != '\0' && !IsSpace(*text); text++)
		if (n < word.size() - 1)
			word[n++] = *text;
	word[n] = '\0';
}

LegacyVerdict LoadLegacyConfig(const char *path)
{
	SetDefaultSettings();

	HFILE file = 0;
	ULONG action = 0;
	if (DosOpen(path, &file, &action, 0, FILE_NORMAL,
	            OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
	            OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READONLY,
	            nullptr) != NO_ERROR)
		return LegacyVerdict::kCannotOpen;

	LegacyVerdict verdict = LegacyVerdict::kRead;
	char line[kLineRoom];
	if (!BeginsWithMarkedTitle(file, &verdict)) {
		ReadRawLine(line, kLineLimit, file);
		if (line[0] == '*' && line[1] == '*' && line[2] == '*')
			verdict = LegacyVerdict::kAlreadyConverted;
		else if (FindCharFrom(line, '^', 0) != 0)
			verdict = LegacyVerdict::kDatabase;
	}
	if (verdict == LegacyVerdict::kRead) {
		ScanWord(line, gSettings.currentDatabase);
		ReadNumberLines(file, line);
		ReadTextLines(file);
	}
	// A read that failed anywhere makes what was read worthless: the
	// settings would be shifted or cut, and converting them would lose
	// the user's own.
	if (DosClose(file) != NO_ERROR)
		return LegacyVerdict::kCannotOpen;

	if (gSettings.primaryKey == 0)
		gSettings.primaryKey = 1;
	return verdict;
}

void ReadLegacyConfig(const char *path)
{
	switch (LoadLegacyConfig(path)) {
	case LegacyVerdict::kRead:
		return;
	case LegacyVerdict::kCannotOpen:
		PrintOutcome("Could not open ", path, " for reading.");
		break;
	case LegacyVerdict::kAlreadyConverted:
		PrintOutcome("Conversion already performed on ", path,
		             ", exiting procedure.");
		NoteFailure("labelled already: it begins with ***");
		break;
	case LegacyVerdict::kDatabase:
		PrintOutcome("Conversion impossible. ", path,
		             " is a database, not a configuration file.");
		NoteFailure("a database: its first line holds a caret");
		break;
	}
	ReportFailureReason(path);
	std::exit(0);
}
