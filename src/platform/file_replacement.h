// Replacing the whole content of a file without ever losing it, on any
// system: the decision and the sequence, over the steps of system_files.h.
//
// The new content is collected in memory and put in place at the end. The
// usual way writes it to a new file beside the old one and swaps the two,
// keeping the old one as NAME.bak. A file whose other links must see the new
// content, whose metadata this process cannot give to a new file, or whose
// directory takes no new file is rewritten in place instead: a backup copy
// is on disk and room is reserved before its first byte changes, and a
// failure puts the old content back.
#pragma once

#include <cstddef>

#include "system_files.h"

constexpr int kMaxReplacements = 4;
// The most that one replacement holds; more is a write failure.
constexpr std::size_t kMaxReplacementBytes = std::size_t{64} * 1024;

// Starts replacement `slot` (below kMaxReplacements) of the file at path:
// locks it against everyone else and decides how it will be replaced. When
// `seen` is given, a file whose state differs from it has been changed by
// someone else since it was read, and is not replaced.
bool BeginReplacement(int slot, const char *path, const SysIdentity *seen);

// Adds bytes to the new content.
bool AddToReplacement(int slot, const void *data, std::size_t size);

// With keep, puts the new content in place; without, or on any failure,
// leaves the file as it was. Either way the replacement ends.
bool FinishReplacement(int slot, bool keep);
