#include "share/version.h"
