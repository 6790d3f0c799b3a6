#include "cmd/kivet/root.h"
#include "share/memory.h"

int main(int argc, char** argv) {
  kivet::TuneAllocator();
  return kivet::Execute(argc, argv);
}
