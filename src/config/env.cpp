/*
 * Turns .env text into key/value pairs and copies them into the process environment without
 * replacing a variable that exists. Each file is read whole by read_settings_file, parsed by
 * parse_env through read_value and expand, and applied by set_missing before the next file is
 * opened, so references in a later file see what earlier files set. The environment is the only
 * state files share, which makes the load order the precedence. Since setenv may race with getenv
 * in another thread, loading must finish before other threads use the environment.
 */
#include "config/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "common/unique_fd.h"

namespace quorvelle::config {
namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// A dot continues a name: `$HOME.bak` looks up `HOME.bak`, while `${HOME}.bak` ends the name at
// the brace.
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A variable that is set but empty still counts as found and hides an earlier assignment. The
// backward walk makes the latest duplicate win: after A=1 and A=2, `$A` gives 2 unless the
// environment has A.
std::optional<std::string> lookup(std::string_view name, const std::vector<Assignment>& earlier) {
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) {
        if (it->key == name) return it->value;
    }
    return std::nullopt;
}

// Expands one $NAME or ${NAME} starting at text[i] == '$'; advances i past it. Returns
// false on an unterminated ${.
bool expand(std::string_view text, std::size_t& i, const std::vector<Assignment>& earlier, std::string& out) {
    std::size_t start = i + 1;
    if (start < text.size() && text[start] == '{') {
        auto close = text.find('}', start + 1);
        if (close == std::string_view::npos) return false;
        // Whatever stands between the braces is the name, unchecked: `${A:-b}` looks up `A:-b` and
        // has no default-value meaning.
        out += lookup(text.substr(start + 1, close - start - 1), earlier).value_or("");
        i = close + 1;
        return true;
    }
    // A digit may come first here, unlike in a key, so `$5` is a reference to `5` and vanishes
    // when that is unset.
    std::size_t end = start;
    while (end < text.size() && (is_name_char(text[end]))) ++end;
    // A `$` with no name after it stays literal, as in `100$`. Moving i past it keeps the callers'
    // loops advancing.
    if (end == start) {
        out += '$';
        i = start;
        return true;
    }
    out += lookup(text.substr(start, end - start), earlier).value_or("");
    i = end;
    return true;
}

// Reads the value part of one logical line (which may continue over several physical
// lines inside quotes). `pos` points just after '='; on success it points past the line.
std::optional<std::string> read_value(std::string_view text, std::size_t& pos, const std::vector<Assignment>& earlier) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    std::string value;
    if (pos < text.size() && text[pos] == '\'') {
        auto close = text.find('\'', pos + 1);
        if (close == std::string_view::npos) return std::nullopt;
        value = std::string(text.substr(pos + 1, close - pos - 1));
        pos = close + 1;
    } else if (pos < text.size() && text[pos] == '"') {
        std::size_t i = pos + 1;
        bool closed = false;
        while (i < text.size()) {
            char c = text[i];
            if (c == '"') {
                closed = true;
                ++i;
                break;
            }
            // A backslash that is the text's last character falls through as a plain character;
            // the missing closing quote then rejects the value.
            if (c == '\\' && i + 1 < text.size()) {
                char e = text[i + 1];
                switch (e) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '"': value += '"'; break;
                    case '\\': value += '\\'; break;
                    case '$': value += '$'; break;
                    default: return std::nullopt;
                }
                i += 2;
                continue;
            }
            if (c == '$') {
                // Expanded text goes straight into the value and is not scanned again, so quotes,
                // backslashes or `$` inside it stay literal.
                if (!expand(text, i, earlier, value)) return std::nullopt;
                continue;
            }
            value += c;
            ++i;
        }
        if (!closed) return std::nullopt;
        pos = i;
    } else {
        std::size_t i = pos;
        while (i < text.size() && text[i] != '\n') {
            char c = text[i];
            // `a#b` keeps its `#`, `a #b` gives `a` once trailing blanks are trimmed, and `KEY= #
            // note` gives an empty value.
            if (c == '#' && (i == pos || is_blank(text[i - 1]))) {
                while (i < text.size() && text[i] != '\n') ++i;
                break;
            }
            if (c == '$') {
                if (!expand(text, i, earlier, value)) return std::nullopt;
                continue;
            }
            if (c == '\'' || c == '"') return std::nullopt;
            value += c;
            ++i;
        }
        while (!value.empty() && (is_blank(value.back()) || value.back() == '\r')) value.pop_back();
        // Leaves pos on the newline, which parse_env skips before the next key.
        pos = i;
        return value;
    }
    // After a quoted value only blanks and a comment may follow on the line.
    while (pos < text.size() && (is_blank(text[pos]) || text[pos] == '\r')) ++pos;
    if (pos < text.size() && text[pos] == '#') {
        while (pos < text.size() && text[pos] != '\n') ++pos;
    }
    if (pos < text.size() && text[pos] != '\n') return std::nullopt;
    return value;
}

void set_missing(const std::vector<Assignment>& assignments) {
    for (const auto& a : assignments) {
        // setenv takes C strings and would cut the value at the NUL, so such an assignment is
        // dropped whole. Keys can't contain one, as is_name_char refuses it.
        if (a.value.find('\0') != std::string::npos) continue;
        setenv(a.key.c_str(), a.value.c_str(), /*overwrite=*/0);
    }
}

enum class Trust { any_owner, own_files_only };

// Reads a whole file through one descriptor, so the ownership checked is that of the
// bytes read. Files larger than 1 MiB are not settings files and are passed over.
std::optional<std::string> read_settings_file(const std::filesystem::path& file, Trust trust) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    std::optional<std::string> result;
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= (1 << 20)) {
        // Under own_files_only, mode 0644 passes and 0664 fails, even when the group has no other
        // member.
        bool trusted = trust == Trust::any_owner ||
                       ((info.st_uid == ::geteuid() || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0);
        if (trusted) {
            std::string text;
            char buffer[8192];
            for (;;) {
                ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n < 0) {
                    text.clear();
                    break;
                }
                if (n == 0) {
                    // The result is set only at end of file, so a read error yields nothing rather
                    // than half a file. An empty file yields an empty string, which still counts
                    // as read.
                    result = std::move(text);
                    break;
                }
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    return result;
}

void load_file(const std::filesystem::path& file, Trust trust) {
    if (auto text = read_settings_file(file, trust)) set_missing(parse_env(*text));
}

}  // namespace

std::filesystem::path data_dir() {
    if (const char* dir = std::getenv("QUORVELLE_DATA_DIR")) return std::filesystem::path(dir);
    // The XDG base-directory rules: a relative XDG_DATA_HOME is invalid and ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // An empty XDG_DATA_HOME fails this test too, its first character being the terminator, and
    // HOME is used.
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "app.quorvelle.desktop";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / ".local/share/app.quorvelle.desktop";
}

std::vector<Assignment> parse_env(std::string_view text) {
    std::vector<Assignment> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Skip blank lines, leading blanks and whole-line comments.
        while (pos < text.size() && (is_blank(text[pos]) || text[pos] == '\r' || text[pos] == '\n')) ++pos;
        if (pos >= text.size()) break;
        if (text[pos] == '#') {
            while (pos < text.size() && text[pos] != '\n') ++pos;
            continue;
        }
        // Only a space after `export` makes it a prefix; `export=1` assigns a variable called
        // `export`.
        if (text.substr(pos, 7) == "export " ) {
            pos += 7;
            while (pos < text.size() && is_blank(text[pos])) ++pos;
        }
        std::size_t key_start = pos;
        if (pos >= text.size() || !is_name_start(text[pos])) break;
        while (pos < text.size() && is_name_char(text[pos])) ++pos;
        std::string key(text.substr(key_start, pos - key_start));
        while (pos < text.size() && is_blank(text[pos])) ++pos;
        if (pos >= text.size() || text[pos] != '=') break;
        ++pos;
        // Passing out lets a value refer only to lines above it: with `A=$B` before `B=1`, A is
        // empty unless the environment has B.
        auto value = read_value(text, pos, out);
        if (!value) break;
        out.push_back({std::move(key), std::move(*value)});
    }
    return out;
}

void load_env_file(const std::filesystem::path& file) { load_file(file, Trust::any_owner); }

void load_env(const std::filesystem::path& data_dir) {
    if (const char* named = std::getenv("QUORVELLE_ENV_FILE")) load_file(named, Trust::any_owner);
    load_file(data_dir / ".env", Trust::any_owner);

    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return;
    for (;;) {
        auto candidate = dir / ".env";
        struct stat info {};
        // The type is tested before opening because opening a FIFO for reading would block until a
        // writer appears.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            // The first file that can be read ends the search, even if it is empty or malformed.
            if (auto text = read_settings_file(candidate, Trust::own_files_only)) {
                set_missing(parse_env(*text));
                return;
            }
        }
        auto parent = dir.parent_path();
        // The root is its own parent, which ends the climb.
        if (parent == dir || parent.empty()) return;
        dir = parent;
    }
}

}  // namespace quorvelle::config
