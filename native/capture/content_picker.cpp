/*
 * Lets the user pick a window or display on screen and returns what was picked, or one sentence
 * saying why nothing was. select() reads the screen, builds parallel lists of chooser surfaces and
 * offers, runs the chooser and maps the chosen surface back to its offer. The outcome passes
 * through finish(), which accepts it only while waiting_ is set; close() clears that flag, so a
 * later outcome is dropped.
 */
#include "content_picker.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chooser.h"
#include "content.h"
#include "protocol.h"
#include "x11.h"

namespace quorvelle::capture {
namespace {

// The picker never offers the desktop application or the recorder itself.
bool excluded_from_picker(const Application& app) {
    // A match on either name is enough, and the comparison is exact, including case.
    for (const char* id : {"app.quorvelle.desktop", "app.quorvelle.capture"})
        if (app.identifier == id || app.instance == id) return true;
    return false;
}

std::string unopened_display_reason() {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY is reported like an unset one, since it names no display that could be
    // quoted in the other sentence.
    if (!display || !*display) return "DISPLAY is not set.";
    return std::string("the X display \"") + display + "\" cannot be opened.";
}

}  // namespace

double picker_timeout_seconds(const char* value) {
    // Stays in force for text that is not wholly a number: "90" gives 90, but "90s" and " 90" give
    // 180. The limits apply afterwards, so "0.2" becomes 1 and "500" becomes 180.
    double seconds = 180;
    if (value && *value) {
        // strtod skips leading white space, which the whole-text rule does not allow.
        const unsigned char first = static_cast<unsigned char>(value[0]);
        if (!std::isspace(first)) {
            char* end = nullptr;
            errno = 0;
            double parsed = std::strtod(value, &end);  // the process keeps the C locale
            if (end && *end == '\0' && end != value) seconds = parsed;
        }
    }
    // strtod accepts "nan", and comparisons with NaN are false, so it would pass through the max
    // and min below unchanged. It has to be caught first.
    if (std::isnan(seconds)) return 1;
    return std::min(std::max(seconds, 1.0), 180.0);
}

void ContentPicker::finish(Result<PickedContent> outcome) {
    if (!waiting_) return;  // only the first outcome of a select counts
    waiting_ = false;
    outcome_ = std::move(outcome);
}

void ContentPicker::close() {
    // The stand-in's panels are gone once select returns; nothing stays registered.
    waiting_ = false;
}

Result<PickedContent> ContentPicker::select(const std::string& mode) {
    // An outcome left from before must not answer this pick, so it is cleared before waiting_ lets
    // a new one in.
    outcome_.reset();
    waiting_ = true;
    emit({{"event", "selecting"}});
    const double limit = picker_timeout_seconds(std::getenv("QUORVELLE_PICKER_TIMEOUT_SECONDS"));

    auto run = [&]() -> Result<PickedContent> {
        auto screen = X11Screen::open();
        if (!screen) return fail(std::string(picker_open_failed_prefix) + unopened_display_reason());
        auto content = screen->content();
        if (!content) return fail(std::string(picker_open_failed_prefix) + content.error());

        std::vector<SelectionSurface> surfaces;
        std::vector<PickedContent> offers;
        // "picker" turns on both flags, while "window", "display" and "area" each leave only one
        // kind on offer.
        const bool windows = mode != "display" && mode != "area";
        const bool displays = mode != "window";
        if (windows)
            for (const auto& w : content->windows) {
                if (!w.ordinary || !w.owner || excluded_from_picker(*w.owner)) continue;
                // Written as negated comparisons so that a NaN size is rejected along with zero
                // and negative ones.
                if (!(w.frame.width > 0) || !(w.frame.height > 0)) continue;
                PickedContent offer;
                offer.window = true;
                offer.bounds = w.frame;
                offer.window_id = w.id;
                offer.name = w.title ? *w.title : w.owner->name;
                // The surface id is the index its offer is about to take, so the surface must be
                // added before the offer. The selected case below uses that id to index offers;
                // skipping one push without the other would return the wrong item.
                surfaces.push_back({static_cast<std::uint32_t>(offers.size()), w.frame, window_name(w)});
                offers.push_back(std::move(offer));
            }
        if (displays)
            for (std::size_t i = 0; i < content->displays.size(); ++i) {
                const auto& d = content->displays[i];
                PickedContent offer;
                offer.bounds = d.frame;
                offer.display_id = d.id;
                offer.name = "Selected display";
                surfaces.push_back({static_cast<std::uint32_t>(offers.size()), d.frame,
                                    "Display " + std::to_string(i + 1)});
                offers.push_back(std::move(offer));
            }

        SelectionState state(mode == "window" ? "window" : mode == "picker" ? "picker" : "display", surfaces);
        auto outcome = run_chooser(*screen, content->displays, state, limit);
        if (!outcome) return fail(outcome.error());
        switch (outcome->end) {
            case ChooserOutcome::End::selected: return offers.at(outcome->selection->surface.id);
            case ChooserOutcome::End::timed_out: return fail(std::string(picker_timed_out_sentence));
            case ChooserOutcome::End::cancelled: break;
        }
        return fail(std::string(picker_cancelled_sentence));
    };
    finish(run());
    // Empty when close() cleared waiting_ before finish() ran, which discards the chooser's
    // outcome. The pick then counts as cancelled.
    if (!outcome_) return fail(std::string(picker_cancelled_sentence));
    auto result = std::move(*outcome_);
    outcome_.reset();
    if (!result) close();
    return result;
}

}  // namespace quorvelle::capture
