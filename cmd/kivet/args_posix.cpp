/*
 * Copies argv unchanged, the program name at index 0 included.
 */
#include "cmd/kivet/args.h"

namespace kivet {

std::vector<std::string> CommandLineArgs(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace kivet
