/*
 * Checks how ReadRawLine cuts a byte stream into bounded, cleaned lines, and how FindCharFrom
 * searches a line. Each line case opens a fake file and calls ReadRawLine repeatedly on the same
 * handle, so what one call leaves unread shapes the result of the next. The limit bounds the bytes
 * consumed and the room bounds the bytes stored, and the two are tested apart.
 */
#include "line_input.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake_dos_calls.h"

namespace {

// Resets the whole fake layer first, so a test must set its faults after this call.
HFILE OpenFake(const std::string &content)
{
	fake::Reset();
	fake::files["cfg"] = content;
	HFILE hf = 0;
	ULONG action = 0;
	// EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
	EXPECT_EQ(DosOpen("cfg", &hf, &action, 0, FILE_NORMAL,
	                  OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READONLY,
	                  nullptr),
	          NO_ERROR);
	return hf;
}

struct LineCase {
	const char *what;
	std::string content;
	std::int32_t limit;
	std::size_t room;
	std::vector<std::string> lines; // what successive calls yield
};

std::string Repeat(char c, std::size_t n)
{
	return std::string(n, c);
}

// A call takes at most limit - 1 bytes, and the LF left by the previous CR is one of them. With
// limit 35, the LF and 33 x make 34 bytes: 32 x are kept in a room of 33, one is lost, and the CR
// is left to give an empty line. A byte below 0x03 or above 0x7F ends the text but not the line,
// so the rest up to the CR is dropped; NUL is the exception and ends the line itself.
const LineCase kLineCases[] = {
        {"CR LF ends", "AB\r\nCD\r\n", 35, 33, {"AB", "CD", ""}},
        {"CR alone ends", "AB\rCD\r", 35, 33, {"AB", "CD", ""}},
        {"LF alone never ends a line", "AB\nCD\n", 1024, 1024, {"ABCD", ""}},
        {"line that fills a field",
         "A\r\n" + Repeat('x', 32) + "\r\nB\r\n",
         35,
         33,
         {"A", Repeat('x', 32), "B"}},
        {"one character too long leaves its CR",
         "A\r\n" + Repeat('x', 33) + "\r\nB\r\n",
         35,
         33,
         {"A", Repeat('x', 32), "", "B"}},
        {"long line continues in the next call",
         "A\r\n" + Repeat('x', 33) + "abcdefg\r\nB\r\n",
         35,
         33,
         {"A", Repeat('x', 32), "abcdefg", "B"}},
        {"limit counts LF and CR", "\n\n\nABCDE\r\n", 6, 33, {"AB", "CDE"}},
        {"stops before a high byte",
         "AB\xE9"
         "CD\r\nX\r\n",
         35,
         33,
         {"AB", "X"}},
        {"stops before 0x01",
         "A\x01"
         "B\r\n",
         35,
         33,
         {"A"}},
        {"0x02 cuts, 0x03 stays",
         "\x03"
         "A\x02"
         "B\r\n",
         35,
         33,
         {"\x03"
          "A"}},
        {"TAB stays", "A\tB\r\n", 35, 33, {"A\tB"}},
        {"NUL ends the line after it",
         std::string("AB\0CD\r\n", 7),
         35,
         33,
         {"AB", "CD", ""}},
        {"last line without end", "X\r\nXYZ", 35, 33, {"X", "XYZ", "", ""}},
        {"empty file", "", 1024, 1024, {"", "", ""}},
        {"only an LF left", "A\r\n", 35, 33, {"A", ""}},
        {"limit 1 takes nothing", "AB\r\n", 1, 33, {"", ""}},
        {"lowest limit takes nothing", "AB\r\n", INT32_MIN, 33, {"", ""}},
        {"256-byte field",
         "\r\n" + Repeat('p', 256) + "\r\nQ\r\n",
         258,
         256,
         {"", Repeat('p', 255), "", "Q"}},
};

TEST(ReadRawLine, SplitsCleansAndBoundsLines)
{
	for (const LineCase &c : kLineCases) {
		SCOPED_TRACE(c.what);
		// One handle serves all the lines of a case, since the position has to carry over between
		// calls.
		HFILE hf = OpenFake(c.content);
		for (const std::string &expected : c.lines) {
			// Eight guard bytes follow the room. Filling with a character other than NUL also
			// means the terminator must come from the call itself.
			std::vector<char> buf(c.room + 8, '#');
			ReadRawLine({buf.data(), c.room}, c.limit, hf);
			EXPECT_EQ(std::string(buf.data()), expected);
			// Nothing beyond the room, even when the line is
			// longer.
			for (std::size_t i = c.room; i < buf.size(); i++)
				ASSERT_EQ(buf[i], '#')
				        << "wrote beyond the room";
		}
	}
}

TEST(ReadRawLine, AFailedReadEndsTheLine)
{
	HFILE hf = OpenFake("ABCD\r\nEF\r\n");
	// Reads are one byte each, so A and B arrive before the third call fails, and what was read so
	// far is kept.
	fake::faults.failReadCall = 3;
	char buf[33];
	ReadRawLine(buf, 35, hf);
	EXPECT_STREQ(buf, "AB");
	// The handle stays failed: the reader learns of it at the close.
	ReadRawLine(buf, 35, hf);
	EXPECT_STREQ(buf, "");
}

TEST(FindCharFrom, ReportsOnlyIndexesFromOne)
{
	// 0 means not found, so a match at index 0 can't be reported: ^ABC gives 0, and ^B^ gives 2. A
	// start at or past the end finds nothing, and the terminator doesn't count as a character of
	// the text.
	struct {
		const char *text;
		char ch;
		std::int32_t start;
		std::int32_t expected;
	} cases[] = {
	        {"^ABC", '^', 0, 0}, {"A^B^", '^', 0, 1}, {"^B^", '^', 0, 2},
	        {"A^B^", '^', 2, 3}, {"A^B", '^', 3, 0},  {"A^B", '^', 9, 0},
	        {"ABC", '\0', 0, 0}, {"", '^', 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(FindCharFrom(c.text, c.ch, c.start), c.expected)
		        << c.text << " from " << c.start;
}

} // namespace
