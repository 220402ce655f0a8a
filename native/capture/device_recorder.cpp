/*
 * Records a camera and a microphone into separate files and works out how each lines up with the
 * screen recording. Device callbacks post their samples to one serial queue, where the first
 * sample creates the writer and fixes the origin, and later ones are appended. start() polls that
 * queue until the requested devices have delivered. To end a take, stop(), stop_keeping() and
 * abandon() first halt the devices and drain the queue, and only then touch the writers from the
 * calling thread.
 */
#include "device_recorder.h"

#include <algorithm>

#include <chrono>
#include <thread>

namespace quorvelle::capture {

namespace {
// Camera frames waiting for the devices queue; a slower queue loses frames rather than
// falling behind.
constexpr int max_frames_in_flight = 3;
}  // namespace

DeviceRecorder::DeviceRecorder(const std::string& movie_path, Cameras& cameras, int first_sample_readings)
    : cameras_(cameras),
      first_sample_readings_(first_sample_readings),
      video_path_(movie_path + ".webcam-original.mp4"),
      audio_path_(movie_path + ".microphone-original.m4a"),
      queue_(std::make_unique<SerialWorker>()) {}

// The device callbacks capture this object, so the devices have to be stopped before its members
// are destroyed.
DeviceRecorder::~DeviceRecorder() { abandon(); }

Result<void> DeviceRecorder::check(Cameras& cameras, const std::optional<std::string>& microphone,
                                   const std::optional<std::string>& webcam) {
    if (microphone) {
        auto listed = list_microphones();
        if (std::none_of(listed.begin(), listed.end(), [&](const AudioDevice& d) { return d.id == *microphone; }))
            return fail(std::string(microphone_missing_sentence));
    }
    if (webcam) {
        auto listed = cameras.list();
        if (std::none_of(listed.begin(), listed.end(), [&](const AudioDevice& d) { return d.id == *webcam; }))
            return fail(std::string(camera_missing_sentence));
    }
    return {};
}

Result<void> DeviceRecorder::start(const std::optional<std::string>& microphone,
                                   const std::optional<std::string>& webcam) {
    // Linux asks no permission for microphones or cameras: a device the user can open is
    // one the recorder may record.
    if (microphone) {
        // The callbacks only post to the queue. They may run while start() is still busy here,
        // which is why they leave the writers and failure_ to queue tasks.
        auto opened = Microphone::start(
            *microphone, [this](AudioBuffer b) { on_audio(std::move(b)); },
            [this](bool device_gone, const std::string& name) {
                set_failure(device_gone ? "The selected recording device disconnected: " + name
                                        : "The microphone stopped: the PulseAudio server went away.");
            });
        if (!opened) return fail(opened.error());
        microphone_ = std::move(*opened);
    }
    if (webcam) {
        std::optional<AudioDevice> chosen;
        for (const auto& camera : cameras_.list())
            if (camera.id == *webcam) chosen = camera;
        if (!chosen) return fail(std::string(camera_missing_sentence));
        camera_name_ = chosen->name;
        auto opened = cameras_.open(
            *chosen,
            [this](CameraFrame frame) {
                // Checked on the delivering side, before a task is posted: with three frames
                // waiting, the next is dropped here and costs the queue nothing.
                if (frames_in_flight_.load() >= max_frames_in_flight) return;
                frames_in_flight_++;
                queue_->post([this, f = std::move(frame)]() mutable {
                    // Lowered before the frame is handled, so the count covers frames still
                    // waiting and not the one being written.
                    frames_in_flight_--;
                    on_frame(std::move(f));
                });
            },
            [this](bool disconnected, std::string error) {
                // A disconnection replaces the stream's own text with a sentence naming the
                // camera; other errors keep their text unless it is empty.
                if (disconnected) error = "The selected recording device disconnected: " + camera_name_;
                set_failure(error.empty() ? "A recording device stopped." : std::move(error));
            });
        // A microphone opened above keeps running after this return; abandon() or the destructor
        // stops it.
        if (!opened) return fail(opened.error());
        camera_ = std::move(*opened);
        camera_fps_ = camera_->fps();
    }

    for (int reading = 1;; ++reading) {
        // Both values are read in one queue task, so they describe the same moment. The failure is
        // looked at first, because a device that has failed may never set its origin and would
        // otherwise be waited for until the limit. With no device requested, the first reading
        // succeeds at once.
        auto [waiting, failure] = queue_->sync([&] {
            bool missing = (webcam && !video_origin_) || (microphone && !audio_origin_);
            return std::make_pair(missing, failure_);
        });
        if (failure) return fail(*failure);
        if (!waiting) return {};
        // Tested before the sleep, so the last reading is not followed by a pause: 200 readings
        // have 199 pauses of 50 ms, about 10 seconds in all.
        if (reading >= first_sample_readings_)
            return fail("The selected camera or microphone produced no samples. Check the connection and permissions.");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void DeviceRecorder::on_audio(AudioBuffer buffer) {
    queue_->post([this, b = std::move(buffer)]() mutable {
        if (failure_) return;
        // The writer is created from the first buffer because the channel count is known only
        // then. The origin is set after the writer opens, so an origin implies a writer, and
        // start() sees a file that could not be opened as a failure, not as a first sample.
        if (!audio_writer_) {
            auto writer = SideFileWriter::microphone(audio_path_, b.channels);
            if (!writer) {
                failure_ = writer.error();
                return;
            }
            audio_writer_ = std::move(*writer);
            audio_origin_ = b.pts;
        }
        if (auto appended = audio_writer_->append(b); !appended) failure_ = appended.error();
    });
}

void DeviceRecorder::on_frame(CameraFrame frame) {
    // Already on the queue here, through the task posted by the camera callback in start(), so the
    // state can be used directly. on_audio() has to post for itself.
    if (failure_) return;
    if (!video_writer_) {
        auto writer = SideFileWriter::camera(video_path_, frame, camera_fps_);
        if (!writer) {
            failure_ = writer.error();
            return;
        }
        video_writer_ = std::move(*writer);
        video_origin_ = frame.pts;
    }
    if (auto appended = video_writer_->append(frame); !appended) failure_ = appended.error();
}

void DeviceRecorder::set_failure(std::string sentence) {
    // Runs on the device's own thread: the state belongs to the queue.
    queue_->post([this, s = std::move(sentence)] { failure_ = s; });
}

std::optional<std::string> DeviceRecorder::error() {
    return queue_->sync([this] { return failure_; });
}

void DeviceRecorder::halt_devices() {
    // The devices must stop before the queue is drained. The other way round, a sample delivered
    // in between would still be waiting when the caller starts to finish or cancel the writers.
    if (camera_) camera_->stop();
    if (microphone_) microphone_->stop();
    // Everything the devices handed over has been handled once this returns.
    queue_->sync([] {});
}

nlohmann::json DeviceRecorder::members(double screen_origin) const {
    nlohmann::json found = nlohmann::json::object();
    if (video_writer_ && video_origin_)
        found["webcam"] = {{"path", video_path_}, {"offset", *video_origin_ - screen_origin}};
    // The file's time 0 lies its lead-in before the first sample.
    if (audio_writer_ && audio_origin_)
        found["microphone"] = {{"path", audio_path_},
                               {"offset", *audio_origin_ - audio_writer_->lead_in() - screen_origin}};
    return found;
}

nlohmann::json DeviceRecorder::offsets(double screen_origin) {
    // Devices may still be delivering, so the writers and origins are read in a queue task and not
    // from the caller's thread.
    return queue_->sync([&] { return members(screen_origin); });
}

Result<nlohmann::json> DeviceRecorder::stop(double screen_origin) {
    halt_devices();
    // The devices are stopped and the queue is drained: nothing else touches the state.
    for (auto* writer : {&video_writer_, &audio_writer_})
        if (*writer) TRY((*writer)->finish());
    // Looked at only after the writers have been finished, so a device failure does not keep the
    // files from being completed.
    if (failure_) return fail(*failure_);
    return members(screen_origin);
}

nlohmann::json DeviceRecorder::stop_keeping(double screen_origin, std::optional<std::string>& failure) {
    halt_devices();
    // The order of precedence is the caller's own failure, then the device's, then an error from
    // finishing a file. The later ones are dropped, since the first is the likeliest cause.
    if (failure_ && !failure) failure = failure_;
    nlohmann::json members = nlohmann::json::object();
    auto keep = [&](std::unique_ptr<SideFileWriter>& writer, const std::optional<double>& origin, const char* name,
                    const std::string& path) {
        // A device that never delivered a sample has no file and gets no member.
        if (!writer || !origin) return;
        // The file's time 0 lies its lead-in before the first sample.
        members[name] = {{"path", path}, {"offset", *origin - writer->lead_in() - screen_origin}};
        if (auto finished = writer->finish(); !finished) {
            if (!failure) failure = finished.error();
            // Cut short (a full disk, a device that failed mid-file): its whole fragments
            // still play, so it is named like any other, marked so the reader first cuts
            // it back to them.
            writer->close_keeping();
            members[name]["unfinished"] = true;
        }
    };
    keep(video_writer_, video_origin_, "webcam", video_path_);
    keep(audio_writer_, audio_origin_, "microphone", audio_path_);
    return members;
}

void DeviceRecorder::abandon() {
    // Draining first means that no queued sample can reach a writer after it has been cancelled.
    halt_devices();
    if (video_writer_) video_writer_->cancel();
    if (audio_writer_) audio_writer_->cancel();
}

}  // namespace quorvelle::capture
