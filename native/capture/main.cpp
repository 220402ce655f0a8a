// quorvelle-capture: the native recorder. One command per process; protocol lines on
// standard output, nothing at all on standard error.

#include "capture_main.h"

int main(int argc, char** argv) {
    quorvelle::capture::run_process(argc, argv, quorvelle::capture::system_cameras());
}
