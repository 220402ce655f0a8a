#pragma once
// The drive's bound now lives with the saved file's code; this name stays for the
// includes that still use it.
#include "engine/saved_file/drive_bound.h"
