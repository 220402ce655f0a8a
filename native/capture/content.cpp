/*
 * Turns a snapshot of displays and windows into either a JSON listing for the user or capture
 * targets that can be looked up by id. The listing filters windows with listed_window, sorts them
 * by application and caps their number. Targets come from window_targets or display_targets,
 * choose_target picks one by id, and target_pixel_size gives its recording size. Each result is
 * computed afresh from the arguments, so no state is kept between calls.
 */
#include "content.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "command_line.h"
#include "common/utf8.h"

namespace quorvelle::capture {

bool is_own_application(const Application& app) {
    return is_quorvelle_application(app.identifier) || is_quorvelle_application(app.instance);
}

std::string trimmed_title(const std::optional<std::string>& title) {
    if (!title) return {};
    return std::string(utf8::trim(*title));
}

std::string window_name(const WindowInfo& window) {
    std::string app = window.owner ? window.owner->name : std::string();
    // A title of nothing but white space is trimmed to empty, so such a window shows its
    // application name without a dangling dash.
    std::string title = trimmed_title(window.title);
    if (title.empty()) return app;
    return app + " \u2014 " + title;
}

bool listed_window(const WindowInfo& window) {
    // The owner must be tested before the last operand, which dereferences it. sources_answer also
    // relies on this test when it reads owner->name without checking.
    return window.ordinary && window.frame.width >= 120 && window.frame.height >= 80 && window.owner &&
           !is_own_application(*window.owner);
}

nlohmann::json sources_answer(const ShareableContent& content,
                              const std::function<std::string(const WindowInfo&)>& icon_for) {
    auto displays = nlohmann::json::array();
    for (std::size_t i = 0; i < content.displays.size() && i < 16; ++i) {
        const auto& d = content.displays[i];
        displays.push_back({{"id", d.id},
                            {"name", "Display " + std::to_string(i + 1)},
                            {"width", static_cast<long long>(d.frame.width)},
                            {"height", static_cast<long long>(d.frame.height)}});
    }

    // These pointers refer into content.windows, so the snapshot must stay unchanged while they
    // are in use. The sort is stable: windows with the same application name keep their
    // front-to-back order.
    std::vector<const WindowInfo*> kept;
    for (const auto& w : content.windows)
        if (listed_window(w)) kept.push_back(&w);
    // Byte order of UTF-8 is code point order, so upper case sorts before lower case.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const WindowInfo* a, const WindowInfo* b) { return a->owner->name < b->owner->name; });
    // The cut comes after the sort, so it drops the names last in byte order, not the rearmost
    // windows.
    if (kept.size() > 80) kept.resize(80);

    std::map<std::string, std::string> icons;  // one icon per application process
    auto windows = nlohmann::json::array();
    for (const WindowInfo* w : kept) {
        // A pid of 0 means unknown. Keying such windows by their own id keeps unrelated
        // applications from sharing one icon.
        std::string key = w->owner->pid > 0 ? "pid:" + std::to_string(w->owner->pid)
                                            : "window:" + std::to_string(w->id);
        auto found = icons.find(key);
        // An empty icon is stored too, so a process without one is not asked about again for its
        // next window.
        if (found == icons.end()) found = icons.emplace(key, icon_for(*w)).first;
        windows.push_back({{"id", w->id},
                           {"name", window_name(*w)},
                           {"appName", w->owner->name},
                           {"title", trimmed_title(w->title)},
                           {"icon", found->second},
                           {"width", static_cast<long long>(w->frame.width)},
                           {"height", static_cast<long long>(w->frame.height)}});
    }
    return {{"displays", displays}, {"windows", windows}, {"previewsAvailable", true}, {"permissionRequired", false}};
}

const char* kind_name(CaptureTarget::Kind kind) {
    switch (kind) {
        case CaptureTarget::Kind::display: return "display";
        case CaptureTarget::Kind::window: return "window";
        case CaptureTarget::Kind::area: return "area";
    }
    return "display";
}

std::vector<CaptureTarget> window_targets(const ShareableContent& content) {
    // Collected in a separate pass because an own window may come later in the list than another
    // window of the same process. Unknown pids stay out, otherwise one own window without a pid
    // would exclude all others without one.
    std::set<std::int32_t> own_pids;
    for (const auto& w : content.windows)
        if (w.owner && is_own_application(*w.owner) && w.owner->pid > 0) own_pids.insert(w.owner->pid);
    std::vector<CaptureTarget> targets;
    for (const auto& w : content.windows) {
        // The minimum is lower than in listed_window: a 100 x 70 window is a target here but does
        // not appear in the listing.
        if (!w.ordinary || w.frame.width < 80 || w.frame.height < 60 || !w.owner) continue;
        if (is_own_application(*w.owner) || own_pids.contains(w.owner->pid)) continue;
        CaptureTarget t;
        t.kind = CaptureTarget::Kind::window;
        t.source_id = w.id;
        t.bounds = w.frame;
        t.window_id = w.id;
        t.name = window_name(w);
        targets.push_back(std::move(t));
    }
    return targets;
}

std::vector<CaptureTarget> display_targets(const ShareableContent& content) {
    std::vector<CaptureTarget> targets;
    for (std::size_t i = 0; i < content.displays.size(); ++i) {
        CaptureTarget t;
        t.kind = CaptureTarget::Kind::display;
        t.source_id = content.displays[i].id;
        t.bounds = content.displays[i].frame;
        // Numbered from 1 in snapshot order, as in sources_answer, so both give a display the same
        // name.
        t.name = "Display " + std::to_string(i + 1);
        targets.push_back(std::move(t));
    }
    return targets;
}

Result<CaptureTarget> choose_target(const ShareableContent& content, const std::string& source_type,
                                    std::optional<std::uint32_t> source_id) {
    if (source_type == "window") {
        for (auto& t : window_targets(content))
            if (source_id && t.window_id == source_id) return t;
        return fail("The selected window is no longer available.");
    }
    // Any source type other than "window" is looked up among the displays. Without an id the first
    // one is taken, which is the primary display by the order of ShareableContent.
    auto displays = display_targets(content);
    for (auto& t : displays)
        if (!source_id || t.source_id == *source_id) return t;
    return fail("The selected display is no longer available.");
}

PixelSize target_pixel_size(const CaptureTarget& target) {
    // A crop replaces the bounds entirely. For example, a 1281.5 x 721 crop gives 1280 x 720,
    // whatever the display's size.
    const Rect& r = target.crop ? *target.crop : target.bounds;
    return {even_pixels(r.width), even_pixels(r.height)};
}

}  // namespace quorvelle::capture
