#include "capture_main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "camera.h"
#include "command_line.h"
#include "common/unique_fd.h"
#include "content.h"
#include "image.h"
#include "pulse.h"
#include "session.h"
#include "settings.h"
#include "stop_signals.h"
#include "x11.h"

namespace quorvelle::capture {
namespace {

// Creates `folder` and its missing parents for the user alone (0700); folders that exist
// are left as they are.
Result<void> make_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("Could not create the folder " + folder.string() + ": " + std::strerror(errno) + ".");
    }
    return {};
}

nlohmann::json device_list(const std::vector<AudioDevice>& devices) {
    auto list = nlohmann::json::array();
    for (const auto& d : devices) list.push_back({{"id", d.id}, {"name", d.name}, {"isDefault", d.is_default}});
    return list;
}

Result<nlohmann::json> capture_sources() {
    auto screen = X11Screen::open();
    if (!screen)
        return nlohmann::json{{"displays", nlohmann::json::array()},
                              {"windows", nlohmann::json::array()},
                              {"previewsAvailable", false},
                              {"permissionRequired", true}};
    auto content = TRY(screen->content());
    return sources_answer(content, [&](const WindowInfo& w) { return screen->icon_data_url(w.id); });
}

Result<nlohmann::json> capture_source_preview(const std::string& kind, std::uint32_t id) {
    nlohmann::json answer = {{"sourceType", kind}, {"sourceId", id}, {"image", nullptr}};
    auto screen = X11Screen::open();
    if (!screen) {
        answer["reason"] = "permission";
        return answer;
    }
    auto content = TRY(screen->content());
    std::optional<Rect> frame;
    std::optional<std::uint32_t> window;
    if (kind == "window") {
        for (const auto& w : content.windows)
            if (w.id == id && listed_window(w)) {
                frame = w.frame;
                window = w.id;
                break;
            }
    } else if (kind == "display") {
        for (const auto& d : content.displays)
            if (d.id == id) {
                frame = d.frame;
                break;
            }
    }
    if (!frame) {
        answer["reason"] = "unavailable";
        return answer;
    }
    auto size = preview_size(frame->width, frame->height);
    auto still = TRY(window ? screen->still_of_window(*window) : screen->still_of_area(*frame));
    if (!window) {
        // The same picture a display take records: without the application's own windows.
        auto stacking = screen->stacking();
        if (stacking.has_own())
            screen->exclude_windows(still.pixels.data(), still.stride, std::max(0, int(frame->x)),
                                    std::max(0, int(frame->y)), still.width, still.height, stacking);
    }
    auto picture = TRY(scale_image(still, size.width, size.height));
    std::optional<std::string> jpeg;
    for (int quality : {65, 40, 20}) {
        auto encoded = encode_jpeg(picture, quality);
        if (encoded && encoded->size() <= 150000) {
            jpeg = std::move(*encoded);
            break;
        }
    }
    if (!jpeg) return fail("Preview unavailable");
    answer["image"] = "data:image/jpeg;base64," + base64(*jpeg);
    answer["width"] = picture.width;
    answer["height"] = picture.height;
    return answer;
}

// Selection (for prepare), start, stop wait and finish of one take.
Result<void> record_take(CaptureSession& session, RecordingRequest& request, bool prepare_only, LineReader& input) {
    if (prepare_only) {
        auto selected = TRY(session.prepare(request.source_type, request.source_id, !request.source_id));
        emit(selected);
        auto decision = TRY(read_start_line(input.next()));
        if (decision.kind == StartDecision::Kind::end) return {};
        request.fps = decision.request.fps;
        request.audio = decision.request.system_audio;
        request.microphone = decision.request.microphone;
        request.webcam = decision.request.webcam;
        TRY(session.record(request, true, input));
    } else {
        TRY(session.record(request, false, input));
    }
    if (auto waited = session.wait_for_stop(); !waited) return session.stop(request.path, waited.error());
    return session.stop(request.path);
}

Result<void> run_recording(const std::vector<std::string>& words, LineReader& input, Cameras& cameras) {
    const bool prepare_only = words[0] == "prepare";
    auto request = parse_recording_request(words);
    if (!request) return fail(std::string(usage_sentence));
    if (auto problem = check_recording_request(*request)) return fail(*problem);
    struct stat st {};
    if (::lstat(request->path.c_str(), &st) == 0) return fail(std::string(path_exists_sentence));
    auto folder = std::filesystem::path(request->path).parent_path();
    if (!folder.empty()) TRY(make_private_folders(folder));

    // A take that the system asks to end (SIGTERM, SIGINT, SIGHUP) is finished, not lost.
    StopSignals::install();
    auto screen = X11Screen::open();
    CaptureSession session(screen.get(), cameras);
    // A direct take has nothing to choose: from here a stop signal cancels it (before its
    // first frame) or ends it. A prepared one ends at once by a signal until it records.
    if (!prepare_only) StopSignals::on_stop([&session] { session.request_stop(); });
    auto recorded = record_take(session, *request, prepare_only, input);
    // Removes only what holds nothing: a take that recorded frames keeps its files.
    if (!recorded) session.abandon();
    return recorded;
}

Result<void> dispatch(const std::vector<std::string>& words, LineReader& input, Cameras& cameras) {
    const std::string command = words.empty() ? "permission" : words[0];
    if (command == "open-settings") {
        if (words.size() != 2 || (words[1] != "microphone" && words[1] != "camera" && words[1] != "screen"))
            return fail(std::string(unknown_permission_sentence));
        TRY(open_settings(words[1]));
        emit({{"opened", true}});
        return {};
    }
    if (command == "permission" || command == "request-permission") {
        // On X11 the recorder may capture exactly when it can open the display; there is
        // nothing to ask for.
        emit({{"authorized", X11Screen::open() != nullptr}});
        return {};
    }
    if (command == "devices") {
        emit({{"microphones", device_list(list_microphones())}, {"webcams", device_list(cameras.list())}});
        return {};
    }
    if (command == "sources") {
        emit(TRY(capture_sources()));
        return {};
    }
    if (command == "preview") {
        if (words.size() != 3 || (words[1] != "window" && words[1] != "display"))
            return fail(std::string(invalid_preview_sentence));
        auto id = parse_u32(words[2]);
        if (!id) return fail(std::string(invalid_preview_sentence));
        emit(TRY(capture_source_preview(words[1], *id)));
        return {};
    }
    if (command == "record" || command == "prepare") return run_recording(words, input, cameras);
    return fail(std::string(usage_sentence));
}

}  // namespace

int run_command(const std::vector<std::string>& words, LineReader& input, Cameras& cameras) {
    Result<void> result;
    try {
        result = dispatch(words, input, cameras);
    } catch (const std::exception& e) {
        result = fail(std::string("The recorder failed: ") + e.what());
    }
    // A cancellation that already ended the process from its own thread has said it all.
    if (!claim_ending())
        for (;;) ::pause();
    if (!result) {
        emit({{"event", "error"}, {"error", result.error()}});
        return 1;
    }
    return 0;
}

void run_process(int argc, char** argv, Cameras& cameras) {
    // Xlib, libav and libpulse print to standard error; the protocol promises silence there.
    UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_fd) {
        ::dup2(null_fd.get(), 2);
        if (null_fd.get() == 2) (void)null_fd.release();  // it is standard error itself now
    }
    // A reader that goes away must not kill the recorder mid-write.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit reached while writing must fail the write (EFBIG) with its reason,
    // not end the process.
    std::signal(SIGXFSZ, SIG_IGN);

    std::vector<std::string> words(argv + 1, argv + argc);
    LineReader input(0);
    int status = run_command(words, input, cameras);
    // Threads may still block on standard input or the display; end without unwinding them.
    ::_exit(status);
}

}  // namespace quorvelle::capture
