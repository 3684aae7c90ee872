// An in-memory file layer for tests: files live in a map, and every call can
// be made to fail on cue, noting a reason as the real layer does.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dos_calls.h"

namespace fake {

struct Faults {
	int failOpens = 0;     // this many DosOpen calls fail,
	int failOpenFrom = 1;  // starting with this call (from 1)
	int failWriteCall = 0; // this DosWrite call (from 1) fails
	int shortWriteCall =
	        0;            // this DosWrite call (from 1) takes one byte less
	int failReadCall = 0; // this DosRead call (from 1) fails, and with
	                      // it every later read and the close
	bool failClose = false; // DosClose of a handle open for writing fails
};

struct Calls {
	int opens = 0;
	int reads = 0;
	int writes = 0;
	int closes = 0;
	std::vector<std::string> written; // the bytes of each DosWrite
};

// Forgets every file, fault and count.
void Reset();

// How many bytes of its file the handle has read so far.
std::size_t Position(HFILE hf);

extern std::map<std::string, std::string> files;
extern Faults faults;
extern Calls calls;

} // namespace fake
