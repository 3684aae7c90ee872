// Reading the legacy configuration file into gSettings.
//
// The legacy file has 21 lines whose meaning depends only on their order:
// the current database, six lines of numbers, then fourteen texts.
#pragma once

#include <cstdint>
#include <span>

// What became of a legacy file.
enum class LegacyVerdict {
	kRead,             // accepted, read and closed; gSettings filled
	kCannotOpen,       // could not be opened for reading
	kAlreadyConverted, // line 1 begins with three asterisks
	kDatabase,         // line 1 holds a caret after its first character
};

// Fills gSettings from the legacy file at path, or refuses it: prints the
// refusal's message and ends the process with status 0.
void ReadLegacyConfig(const char *path);

// ReadLegacyConfig without the message and the exit, for callers that must
// go on after a refusal.
LegacyVerdict LoadLegacyConfig(const char *path);

// Scans text like a run of "%d" conversions separated by blanks: each number
// is stored into its field at once, and scanning stops at the first position
// that holds no number, leaving that field and the later ones untouched.
// Values beyond the 32-bit range are stored as the limit on their side.
void ScanNumberLine(const char *text, std::span<std::int32_t *const> fields);

// Scans text like "%s": its first white-space-delimited word, cut to what
// word has room for. Stores nothing when text holds no word.
void ScanWord(const char *text, std::span<char> word);
