// The two texts a user sees on the message stream: the short usage with a failure code and
// its message, and the full German help.
#pragma once

namespace cli {

// The program name shown in the texts: the part of `programPath` after its last '/' or '\',
// or the whole path when it has neither; it points into `programPath`. A null path gives
// the empty name.
const char* programName(const char* programPath);

// With 0 writes the full help, with any other code the short usage that shows the code
// and its message. `programPath` is argv[0]. Write errors are ignored.
void printUsage(int code, const char* programPath);

}  // namespace cli
