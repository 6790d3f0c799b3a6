/*
 * Builds the shared refusal on the first call and returns that object afterwards.
 */
#include "share/errors/errors.h"

namespace kivet {

const kv::Error& ErrUploadsDisabled() {
  static const kv::Error err("uploads are disabled on this client, check [file-reception] enabled option");
  return err;
}

}  // namespace kivet
