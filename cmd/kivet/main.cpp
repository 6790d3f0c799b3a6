#include "cmd/kivet/root.h"

int main(int argc, char** argv) { return kivet::Execute(argc, argv); }
