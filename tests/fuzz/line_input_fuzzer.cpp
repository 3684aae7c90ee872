// ReadRawLine with arbitrary content, limits and buffer sizes. The buffer is
// allocated to its exact room, so AddressSanitizer sees any byte written
// beyond it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fake_dos_calls.h"
#include "line_input.h"

namespace {

constexpr int kCallsPerInput = 24;

void Check(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(stderr, "property violated: %s\n", what);
		std::abort();
	}
}

} // namespace

// The first four bytes give the limit, the next two the room, and whatever follows is the file
// content, which may be empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size)
{
	if (size < 6)
		return 0;
	// Any 32-bit limit; room from 1 to 1,100 bytes.
	std::int32_t limit = 0;
	std::memcpy(&limit, data, sizeof limit);
	// Low byte first: 0x4C 0x04 makes 1100, whose remainder is 0, so the room is 1, just enough
	// for a terminator.
	std::size_t room =
	        1 + static_cast<std::size_t>(data[4] | data[5] << 8) % 1100;
	data += 6;
	size -= 6;
	fake::Reset();
	fake::files["f"].assign(reinterpret_cast<const char *>(data), size);
	HFILE hf = 0;
	ULONG action = 0;
	Check(DosOpen("f", &hf, &action, 0, FILE_NORMAL,
	              OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READONLY,
	              nullptr) == NO_ERROR,
	      "open");

	auto buf = std::make_unique<char[]>(room);
	// All calls share one handle and one buffer, so each goes on in the file where the last one
	// stopped.
	for (int call = 0; call < kCallsPerInput; call++) {
		std::size_t before = fake::Position(hf);
		ReadRawLine({buf.get(), room}, limit, hf);
		std::size_t consumed = fake::Position(hf) - before;
		// The test comes before the subtraction, so INT32_MIN - 1 is never computed and a negative
		// limit can't turn into a huge size_t.
		std::size_t most =
		        limit > 1 ? static_cast<std::size_t>(limit - 1) : 0;
		Check(consumed <= most, "consumes at most limit - 1 bytes");
		// strnlen stops at the room, so a missing terminator shows as len == room instead of a
		// read past the buffer.
		std::size_t len = strnlen(buf.get(), room);
		Check(len < room, "terminated within the room");
		for (std::size_t i = 0; i < len; i++) {
			auto c = static_cast<unsigned char>(buf[i]);
			Check(c >= 0x03 && c <= 0x7F, "plain 7-bit text");
			Check(c != '\r' && c != '\n', "no line end kept");
		}
	}
	return 0;
}
