// Writing gSettings over the configuration file in the labelled form: 107
// lines of "LABEL: value" under six headings, every line ended by CR LF.
#pragma once

// Replaces the content of the file at path with the labelled form. Returns
// true once every line is written and the file closed. On failure prints
// "Could not write updated configuration file <path>" and returns false.
bool WriteLabelledConfig(const char *path);
