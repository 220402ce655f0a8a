#pragma once
// DeviceRecorder: the camera and microphone side recordings of one take. Each requested
// device is recorded into its own file beside the movie, starting at its first sample;
// stop() reports where that first sample lies relative to the movie's first frame, on the
// host clock, so the core can align the files afterwards.
//
// Threads: the microphone's PulseAudio thread and the camera's thread hand every sample
// to one serial devices queue, where the writers and the recording state live. A failure
// while recording is sticky: nothing more is written, error() reports it, and stop()
// finishes the files and then fails with it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "camera.h"
#include "common/result.h"
#include "common/serial_worker.h"
#include "pulse.h"
#include "side_writer.h"

namespace quorvelle::capture {

inline constexpr std::string_view camera_missing_sentence =
    "The selected camera is disconnected. Choose another device.";

class DeviceRecorder {
public:
    // `movie_path` is the movie's path; the side files are it followed by
    // ".webcam-original.mp4" and ".microphone-original.m4a". `first_sample_readings` bounds
    // the wait for the first samples (50 ms apart).
    DeviceRecorder(const std::string& movie_path, Cameras& cameras, int first_sample_readings = 200);
    ~DeviceRecorder();
    DeviceRecorder(const DeviceRecorder&) = delete;
    DeviceRecorder& operator=(const DeviceRecorder&) = delete;

    // Whether the requested devices are present now (ids exactly as `devices` lists
    // them): the missing microphone's or camera's sentence otherwise. Opens nothing.
    static Result<void> check(Cameras& cameras, const std::optional<std::string>& microphone,
                              const std::optional<std::string>& webcam);

    // Opens the requested devices (ids exactly as `devices` lists them) and returns once
    // each has written its first sample.
    Result<void> start(const std::optional<std::string>& microphone, const std::optional<std::string>& webcam);

    // The failure recorded while recording, if any.
    std::optional<std::string> error();

    // While recording, once start() has returned: {"webcam"?, "microphone"?} for the side
    // files begun so far, each {"path", "offset"} as stop() gives it. The offsets are
    // fixed from the first sample on, so a take whose recorder is killed later can still
    // be aligned by them.
    nlohmann::json offsets(double screen_origin);

    // Stops the devices, finishes the side files and returns {"webcam"?, "microphone"?},
    // each {"path", "offset"} with offset = the file's first sample − `screen_origin`.
    Result<nlohmann::json> stop(double screen_origin);

    // Stops the devices and finishes every side file that still can; the members of
    // every side file begun, as stop() gives them. A file that cannot be finished (a full
    // disk) stays on disk with the fragments that reached it, and its member carries
    // "unfinished": true: its last fragment may be torn. A device failure, or a file that
    // did not finish, is put in `failure` unless that already holds one.
    nlohmann::json stop_keeping(double screen_origin, std::optional<std::string>& failure);

    // For a take that never started: stops the devices and removes side files not finished.
    void abandon();

    const std::string& video_path() const { return video_path_; }
    const std::string& audio_path() const { return audio_path_; }

private:
    void on_audio(AudioBuffer buffer);
    void on_frame(CameraFrame frame);
    void set_failure(std::string sentence);
    void halt_devices();
    // Devices queue only: the members of offsets() for the files begun.
    nlohmann::json members(double screen_origin) const;

    Cameras& cameras_;
    const int first_sample_readings_;
    const std::string video_path_, audio_path_;
    std::string camera_name_;
    int camera_fps_ = 30;
    std::unique_ptr<Microphone> microphone_;
    std::unique_ptr<CameraStream> camera_;
    std::atomic<int> frames_in_flight_{0};

    // Devices queue only (until the devices have stopped).
    std::unique_ptr<SideFileWriter> video_writer_, audio_writer_;
    std::optional<double> video_origin_, audio_origin_;
    std::optional<std::string> failure_;

    // Last, so it is destroyed (and drained) first.
    std::unique_ptr<SerialWorker> queue_;
};

}  // namespace quorvelle::capture
