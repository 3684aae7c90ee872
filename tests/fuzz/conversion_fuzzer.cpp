// Arbitrary bytes as a legacy configuration file, through the reader and the
// writer, over the in-memory file layer. Besides crashes and undefined
// behaviour it checks what must hold for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_dos_calls.h"
#include "labelled_writer.h"
#include "legacy_reader.h"
#include "settings_record.h"

namespace {

// The labelled file with every number at its widest and every text full.
constexpr std::size_t kLongestLabelledFile = 5054;
constexpr int kLabelledLines = 107;
constexpr int kLabelledWrites = 93;

void Check(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(stderr, "property violated: %s\n", what);
		std::abort();
	}
}

template <std::size_t N>
void CheckText(const char (&field)[N], const char *what)
{
	Check(std::memchr(field, '\0', N) != nullptr, what);
}

void CheckTexts()
{
	const SettingsRecord &s = gSettings;
	CheckText(s.currentDatabase, "currentDatabase within its room");
	for (const auto &name : s.groupName)
		CheckText(name, "groupName within its room");
	CheckText(s.mmPhotoDir, "mmPhotoDir within its room");
	for (const auto &ext : s.mmExtension)
		CheckText(ext, "mmExtension within its room");
	for (const auto &player : s.mmPlayer)
		CheckText(player, "mmPlayer within its room");
}

void CheckLabelled(const std::string &out)
{
	Check(fake::calls.writes == kLabelledWrites, "93 writes");
	Check(out.size() <= kLongestLabelledFile, "no longer than the longest");
	Check(out.compare(0, 3, "***") == 0, "begins with three asterisks");
	int lines = 0;
	for (std::size_t i = 0; i < out.size(); i++) {
		if (out[i] == '\r') {
			Check(i + 1 < out.size() && out[i + 1] == '\n',
			      "CR followed by LF");
			lines++;
		} else if (out[i] == '\n') {
			Check(i > 0 && out[i - 1] == '\r', "LF preceded by CR");
		}
	}
	Check(lines == kLabelledLines, "107 lines");
	Check(out.compare(out.size() - 4, 4, "\r\n\r\n") == 0,
	      "ends with CR LF CR LF");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size)
{
	fake::Reset();
	fake::files["cfg"].assign(reinterpret_cast<const char *>(data), size);
	gSettings = SettingsRecord{};

	LegacyVerdict verdict = LoadLegacyConfig("cfg");
	CheckTexts();
	if (verdict != LegacyVerdict::kRead) {
		Check(fake::files["cfg"].size() == size,
		      "refused file untouched");
		return 0;
	}
	Check(gSettings.primaryKey != 0, "primary key never 0");
	Check(WriteLabelledConfig("cfg"), "writer succeeds");
	std::string out = fake::files["cfg"];
	CheckLabelled(out);

	// What the writer made is what the reader takes as converted.
	Check(LoadLegacyConfig("cfg") == LegacyVerdict::kAlreadyConverted,
	      "the labelled file is recognised as converted");
	return 0;
}
