// A reason reads the same whatever order its parts are noted in: what was
// being done, the first failure's cause, then what was left behind.
#include "failure_reason.h"

#include <gtest/gtest.h>

namespace {

// Each value stands for one of the noting functions, so a table row can spell out a sequence of
// calls.
enum class Note { kFailure, kContext, kLeftBehind, kKeptIn, kAfter };

struct Step {
	Note note;
	const char *text;
};

TEST(FailureReason, CauseFirstThenWhatWasLeft)
{
	// The first failure is the cause and later ones are dropped, while each new context goes in
	// front: disk full, copying, I/O error, keeping a backup reads "keeping a backup: copying:
	// disk full". With a context but no cause, the word failed takes the cause's place. Notes on
	// what was left follow the cause in the order they came.
	struct {
		const char *what;
		// Shorter rows are filled up with zeroed steps, whose null text ends the replay.
		Step steps[4];
		const char *reason;
	} cases[] = {
	        {"cleanup noted before the cause",
	         {{Note::kLeftBehind, "C.tmp"}, {Note::kFailure, "disk full"}},
	         "disk full; C.tmp is left behind: I/O error"},
	        {"context after a cleanup note, no cause",
	         {{Note::kLeftBehind, "C.tmp"}, {Note::kContext, "copying"}},
	         "copying: failed; C.tmp is left behind: I/O error"},
	        {"contexts nest, later failures follow from the first",
	         {{Note::kFailure, "disk full"},
	          {Note::kContext, "copying"},
	          {Note::kFailure, "I/O error"},
	          {Note::kContext, "keeping a backup"}},
	         "keeping a backup: copying: disk full"},
	        {"notes in the order they came",
	         {{Note::kKeptIn, "C.bak"},
	          {Note::kFailure, "disk full"},
	          {Note::kAfter, "the old file could not be found again"}},
	         "disk full; the old content is kept in C.bak; the old file "
	         "could not be found again"},
	        {"a name in a note is quoted",
	         {{Note::kFailure, "disk full"},
	          {Note::kLeftBehind, "a\nb.tmp"}},
	         "disk full; 'a'$'\\n''b.tmp' is left behind: I/O error"},
	};
	for (const auto &c : cases) {
		// The reason persists between calls, so each row has to start by clearing it.
		ForgetFailure();
		for (const Step &s : c.steps) {
			if (s.text == nullptr)
				break; // the rest of the row is empty
			switch (s.note) {
			case Note::kFailure:
				NoteFailure(s.text);
				break;
			case Note::kContext:
				NoteFailureContext(s.text);
				break;
			case Note::kLeftBehind:
				// The second argument is why the cleanup failed, and it appears after the colon.
				NoteLeftBehind(s.text, "I/O error");
				break;
			case Note::kKeptIn:
				NoteKeptIn(s.text);
				break;
			case Note::kAfter:
				NoteAfterFailure(s.text);
				break;
			}
		}
		EXPECT_STREQ(FailureReason(), c.reason) << c.what;
	}
}

} // namespace
