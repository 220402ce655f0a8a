#include "settings.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace quorvelle::capture {
namespace {

bool spawn_detached(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0;
}

}  // namespace

Result<void> open_settings(const std::string& kind) {
    // GNOME has a page per device kind; screen recording has no page of its own there, so
    // the privacy overview stands in. Other desktops open their main window.
    std::string gnome_panel = kind == "screen" ? "privacy" : kind;
    const std::vector<std::vector<std::string>> candidates = {
        {"gnome-control-center", gnome_panel},
        {"systemsettings"},
        {"xfce4-settings-manager"},
        {"mate-control-center"},
    };
    for (const auto& argv : candidates)
        if (spawn_detached(argv)) return {};
    return fail("Could not open the desktop settings.");
}

}  // namespace quorvelle::capture
