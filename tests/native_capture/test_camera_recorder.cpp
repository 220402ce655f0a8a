// The recorder with the generated camera in place of the system's cameras, for tests on
// machines without one, with QV_TEST_WRITE_BYTES_PER_SECOND a movie disk that slow, and
// with QV_TEST_SIDE_FILE_BYTES side files whose disk fills after that many bytes.
// Built only with the tests; never installed.

#include <cstdlib>

#include "capture_main.h"
#include "generated_camera.h"
#include "movie_writer.h"
#include "side_writer.h"

int main(int argc, char** argv) {
    if (const char* limit = std::getenv("QV_TEST_WRITE_BYTES_PER_SECOND"))
        quorvelle::capture::MovieWriter::throttle_new_writers(std::atof(limit));
    if (const char* bytes = std::getenv("QV_TEST_SIDE_FILE_BYTES"))
        quorvelle::capture::SideFileWriter::fail_new_files_after(std::atoll(bytes));
    static qvtest::GeneratedCameras cameras(qvtest::generated_camera_options_from_environment());
    quorvelle::capture::run_process(argc, argv, cameras);
}
