// The recorder with the generated camera in place of the system's cameras, for tests on
// machines without one. Built only with the tests; never installed.

#include "capture_main.h"
#include "generated_camera.h"

int main(int argc, char** argv) {
    static qvtest::GeneratedCameras cameras(qvtest::generated_camera_options_from_environment());
    quorvelle::capture::run_process(argc, argv, cameras);
}
