// The tool's standard output: each output written whole and handed on at
// once, and a write that fails told, never lost in silence.
#ifndef QVNSMI_STANDARD_OUTPUT_H_
#define QVNSMI_STANDARD_OUTPUT_H_

#include <string>

namespace qvnsmi {

// Writes text to standard output and flushes it (a loop's reader sees each
// output when it is complete). kExitOk; or, when the write fails (a full
// disk, a closed descriptor), one line on standard error and kExitFailed.
// A reader that went away (EPIPE) ends the tool by SIGPIPE's default
// action, without a message, as in any pipeline.
int write_output(const std::string& text);

// Run first: when the tool was started with its standard output closed,
// holds descriptor 1 with one that refuses writes, so that no descriptor
// the library opens takes its place and every output fails as a write to a
// closed output does.
void hold_closed_output();

}  // namespace qvnsmi

#endif  // QVNSMI_STANDARD_OUTPUT_H_
