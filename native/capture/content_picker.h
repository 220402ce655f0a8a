#pragma once
// The system content picker's stand-in. X11 has no system picker (the desktop portal's
// screen cast needs a compositor), so the recorder draws one with the chooser's panels:
// "picker" offers the window under the pointer (the front-most ordinary window) and else
// the display, "window" only windows, "display" and "area" only displays. It keeps the
// picker's contract: "selecting" is written before it shows, the wait is bounded by
// QUORVELLE_PICKER_TIMEOUT_SECONDS, only the first outcome counts, and it ends with one of
// three sentences.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "geometry.h"

namespace quorvelle::capture {

inline constexpr std::string_view picker_cancelled_sentence = "Recording cancelled. No window was selected.";
inline constexpr std::string_view picker_timed_out_sentence = "Window selection timed out. Choose a window to try again.";
inline constexpr std::string_view picker_open_failed_prefix = "The window picker could not open: ";

// The wait in seconds for the variable's value (null when unset): its whole text must be a
// C-locale floating-point number, else 180; the result is kept within 1 and 180, and a
// value that is not a number gives 1.
double picker_timeout_seconds(const char* value);

// What the user shared.
struct PickedContent {
    bool window = false;                     // a window, else a display
    Rect bounds;                             // its frame in global coordinates
    std::optional<std::uint32_t> window_id;  // windows only
    std::optional<std::uint32_t> display_id; // displays only
    std::string name;  // window: its title (an empty one too), else its application's name
};

class ContentPicker {
public:
    // Writes "selecting", shows the picker for `mode` and waits for the first outcome.
    Result<PickedContent> select(const std::string& mode);

    // Ends a pick that is still shown (the recording's end calls it); harmless otherwise.
    void close();

    // The outcome `select` returns; only the first one delivered counts.
    void finish(Result<PickedContent> outcome);

private:
    std::optional<Result<PickedContent>> outcome_;
    bool waiting_ = false;
};

}  // namespace quorvelle::capture
