#pragma once
// Where the core keeps its data and how it takes settings from .env files. Settings are
// environment variables; .env files only fill in variables that are not set yet.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::config {

// The data directory, decided once at start-up: QUORVELLE_DATA_DIR when present (even
// empty: the working directory), else the XDG data folder: XDG_DATA_HOME (when it is
// an absolute path) joined with "app.quorvelle.desktop", else HOME (or "." without HOME)
// joined with ".local/share/app.quorvelle.desktop". Read before any .env file.
std::filesystem::path data_dir();

// Loads, in this order, the file named by QUORVELLE_ENV_FILE, ".env" in the data
// directory, and ".env" in the working directory or its nearest ancestor that has one.
// A variable already present is never overridden, so the real environment wins over every
// file and an earlier file over a later one. Missing, unreadable or malformed files are
// passed over silently. The working directory's .env and its ancestors' may belong to
// someone else (under /tmp, say), and a .env can name the programs the core runs: such a
// file is only read when it is a regular file owned by this user or root and writable by
// no one else; otherwise it is skipped and the search goes on upwards.
void load_env(const std::filesystem::path& data_dir);

struct Assignment {
    std::string key;
    std::string value;
};

// The assignments of a .env text in file order. Syntax: `KEY=value` lines, optional
// `export ` prefix, `#` comments (whole lines, or after whitespace in unquoted values),
// 'single quotes' taken literally, "double quotes" with \n \t \r \" \\ \$ escapes, and
// $NAME / ${NAME} references in unquoted and double-quoted values, which take the
// environment's value first, then an earlier assignment of the same text, else nothing.
// Reading stops at the first malformed line; the assignments before it are kept.
std::vector<Assignment> parse_env(std::string_view text);

// Sets every assignment of the file whose variable is not yet present. Never fails.
void load_env_file(const std::filesystem::path& file);

}  // namespace quorvelle::config
