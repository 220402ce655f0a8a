// The project file: the writer (pretty JSON, keys in declaration order) and the
// decoder (a reader that follows the record tables while it scans, so every fault is
// reported where it is met, with its line and column), then schema migration and
// validation.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "json/describe.h"
#include "json/scanner.h"
#include "json/write.h"
#include "model/linked_audio.h"
#include "model/project.h"
#include "model/record_writer.h"
#include "model/schema.h"

namespace quorvelle::model {

namespace {

using json::Number;
using json::Scanner;
using namespace schema;

// ---------------------------------------------------------------- reading

class FileReader {
public:
    explicit FileReader(std::string_view text) : scanner_(text, 128) {}

    // A document is exactly one value: after it, peek() must give -1, the end of the text.
    void document(Project& project) {
        value(project);
        if (scanner_.peek() != -1) scanner_.fail_here("trailing characters");
    }

    // The member's type picks the branch at compile time, and list() and record() call back here
    // for their elements and fields, so the record types steer the whole parse. Each branch peeks
    // before it consumes anything, which lets invalid_type() still read and describe a value of
    // the wrong kind. Faults leave as exceptions, so no branch has to return a status.
    template <class T>
    void value(T& out) {
        if constexpr (std::is_same_v<T, std::string>) {
            int c = scanner_.peek();
            if (c != '"') invalid_type(c, expected_text<T>());
            scanner_.string(out);
        } else if constexpr (std::is_same_v<T, bool>) {
            int c = scanner_.peek();
            if (c == 't') {
                scanner_.literal("true");
                out = true;
            } else if (c == 'f') {
                scanner_.literal("false");
                out = false;
            } else {
                invalid_type(c, expected_text<T>());
            }
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::uint32_t> ||
                             std::is_same_v<T, std::uint64_t>) {
            int c = scanner_.peek();
            if (c != '-' && (c < '0' || c > '9')) invalid_type(c, expected_text<T>());
            Number number = scanner_.number();
            out = convert<T>(number);
        } else if constexpr (std::is_same_v<T, MediaKind>) {
            out = kind();
        } else if constexpr (IsOptional<T>::value) {
            int c = scanner_.peek();
            if (c == 'n') {
                scanner_.literal("null");
                out.reset();
            } else {
                // The optional must hold a value before there is an object to read into; an
                // explicit null empties it instead.
                out.emplace();
                value(*out);
            }
        } else if constexpr (std::is_same_v<T, CursorTrack>) {
            // The samples are read as a plain list first, because the track is made from the
            // finished vector by make_cursor().
            std::vector<CursorPoint> samples;
            value(samples);
            out = make_cursor(std::move(samples));
        } else if constexpr (IsVector<T>::value) {
            list(out);
        } else {
            record(out);
        }
    }

private:
    // The fault for a value of the wrong kind: the value is read first (a bracket is
    // not), so the fault stands after it.
    [[noreturn]] void invalid_type(int c, std::string_view expected) {
        std::string found;
        switch (c) {
            // fail_here() does not return, so this case cannot run on into the next.
            case -1: scanner_.fail_here("EOF while parsing a value");
            case 'n': scanner_.literal("null"); found = "null"; break;
            case 't': scanner_.literal("true"); found = "boolean `true`"; break;
            case 'f': scanner_.literal("false"); found = "boolean `false`"; break;
            case '"': {
                std::string scratch;
                found = json::describe_string(scanner_.string_view(scratch));
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    found = describe(scanner_.number());
                    break;
                }
                // A character that starts no JSON value is a syntax fault, so it gets this message
                // instead of a type mismatch.
                scanner_.fail_here("expected value");
        }
        scanner_.fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    static std::string describe(const Number& number) {
        switch (number.kind) {
            case Number::Kind::unsigned_integer: return json::describe_integer(number.unsigned_value);
            case Number::Kind::negative_integer: return json::describe_integer(number.signed_value);
            case Number::Kind::floating: break;
        }
        return json::describe_float(number.float_value);
    }

    // A double takes any kind of number, while the unsigned types take only unsigned integers
    // within their range. For a 32-bit member, 4294967296 and -1 are each an "invalid value", but
    // 1.5 is an "invalid type".
    template <class T>
    T convert(const Number& number) {
        if constexpr (std::is_same_v<T, double>) {
            switch (number.kind) {
                // Integers beyond 2^53 may be rounded here, since a double cannot hold them all
                // exactly.
                case Number::Kind::unsigned_integer: return static_cast<double>(number.unsigned_value);
                case Number::Kind::negative_integer: return static_cast<double>(number.signed_value);
                case Number::Kind::floating: break;
            }
            return number.float_value;
        } else {
            switch (number.kind) {
                case Number::Kind::unsigned_integer:
                    if (number.unsigned_value <= std::numeric_limits<T>::max()) {
                        return static_cast<T>(number.unsigned_value);
                    }
                    // Too large a number leaves the switch and shares the "invalid value" fault
                    // below with negative ones.
                    break;
                case Number::Kind::negative_integer: break;
                case Number::Kind::floating:
                    scanner_.fail_here(fmt::format("invalid type: {}, expected {}", describe(number),
                                                   expected_text<T>()));
            }
            scanner_.fail_here(fmt::format("invalid value: {}, expected {}", describe(number),
                                           expected_text<T>()));
        }
    }

    template <class T>
    void list(std::vector<T>& out) {
        int c = scanner_.peek();
        if (c != '[') invalid_type(c, "a sequence");
        // enter() and leave() frame each bracketed value, here as in object_form(), array_form()
        // and kind(). A fault in between skips leave(), which does no harm because the reader is
        // dropped with the exception.
        scanner_.enter();
        scanner_.advance();
        out.clear();
        bool first = true;
        while (scanner_.next_element(first)) {
            // The element is created in place and then filled; reading it does not grow this
            // vector, so the reference stays valid.
            out.emplace_back();
            value(out.back());
        }
        scanner_.advance();
        scanner_.leave();
    }

    template <class R>
    void record(R& out) {
        int c = scanner_.peek();
        if (c == '{') {
            // Fields the text leaves out keep the values set here, so this must come before any
            // field is read.
            out = Record<R>::initial();
            object_form(out);
        } else if (c == '[') {
            out = Record<R>::initial();
            array_form(out);
        } else {
            invalid_type(c, Record<R>::name);
        }
    }

    template <class R>
    void object_form(R& out) {
        scanner_.enter();
        scanner_.advance();
        // Bit n records that field n of the table was read. With 32 bits, a record's table must
        // not grow past 32 fields, or the shift below becomes undefined.
        std::uint32_t seen = 0;
        bool first = true;
        std::string scratch;
        while (scanner_.next_member(first)) {
            std::string_view key = scanner_.string_view(scratch);
            bool known = with_field<R>(key, [&](const auto& field, std::size_t index) {
                if (seen & (1u << index)) {
                    // Reported just after the repeated key, before its value is read.
                    scanner_.peek();
                    scanner_.fail_here(fmt::format("duplicate field `{}`", field.key));
                }
                scanner_.colon();
                value(out.*field.member);
                seen |= 1u << index;
            });
            // An unknown key is no fault: its value is scanned past and not kept, so text with
            // extra keys can still be read.
            if (!known) {
                scanner_.colon();
                scanner_.skip_value();
            }
        }
        scanner_.advance();
        scanner_.leave();
        // Missing fields can be known only once the object has closed, so the fault stands after
        // the brace. The first one in table order is reported, even if several are absent.
        for_each_field<R>([&](const auto& field, std::size_t index) {
            if (field.need == Need::required && !(seen & (1u << index))) {
                scanner_.fail_here(fmt::format("missing field `{}`", field.key));
            }
        });
    }

    // Reads the fields by position, in table order, from a plain array. Every field not marked
    // defaulted needs an element here, whereas object_form() insists only on those marked
    // required.
    template <class R>
    void array_form(R& out) {
        scanner_.enter();
        scanner_.advance();
        bool first = true;
        bool ended = false;
        // The field count, which is no valid index, stands for "nothing missing".
        std::size_t short_at = field_count<R>;
        for_each_field<R>([&](const auto& field, std::size_t index) {
            // Once the array has ended, next_element() is not asked again; the remaining rounds
            // only look for the first field that needed an element.
            if (!ended && !scanner_.next_element(first)) ended = true;
            if (!ended) {
                value(out.*field.member);
            } else if (field.need != Need::defaulted && short_at == field_count<R>) {
                short_at = index;
            }
        });
        int c = scanner_.peek();
        // All fields have been read but the closing bracket has not been checked yet, so this
        // tells apart a trailing comma, surplus elements and text that stops early.
        if (!ended) {
            if (c == ',') {
                scanner_.advance();
                if (scanner_.peek() == ']') scanner_.fail_here("trailing comma");
                scanner_.fail_here("trailing characters");
            }
            if (c == -1) scanner_.fail_here("EOF while parsing a list");
            if (c != ']') scanner_.fail_here("trailing characters");
        }
        scanner_.advance();
        scanner_.leave();
        // Reported only after the bracket is consumed. If every field is needed and the array
        // holds two elements, short_at is 2, the number found.
        if (short_at != field_count<R>) {
            scanner_.fail_here(json::invalid_length(short_at, Record<R>::name, field_count<R>));
        }
    }

    static std::string unknown_variant(std::string_view name) {
        return fmt::format("unknown variant `{}`, expected `video` or `audio`", name);
    }

    // The match is exact, so "Video" is an unknown variant.
    MediaKind variant(std::string_view name) {
        if (name == "video") return MediaKind::video;
        if (name == "audio") return MediaKind::audio;
        scanner_.fail_here(unknown_variant(name));
    }

    MediaKind kind() {
        int c = scanner_.peek();
        std::string scratch;
        if (c == '"') return variant(scanner_.string_view(scratch));
        if (c == -1) scanner_.fail_here("EOF while parsing a value");
        // Unlike the other readers, this one answers a number, a list or null with a syntax
        // message, not with a type mismatch.
        if (c != '{') scanner_.fail_here("expected value");
        // {"audio": null}: the variant named by the only key, with no content.
        scanner_.enter();
        scanner_.advance();
        c = scanner_.peek();
        if (c != '"') invalid_type(c, "variant identifier");
        MediaKind result = variant(scanner_.string_view(scratch));
        scanner_.colon();
        c = scanner_.peek();
        if (c != 'n') invalid_type(c, "unit");
        scanner_.literal("null");
        // Just one key is allowed, so a comma here ends in "expected value".
        c = scanner_.peek();
        if (c == -1) scanner_.fail_at("EOF while parsing an object", scanner_.pos());
        if (c != '}') scanner_.fail_at("expected value", scanner_.pos());
        scanner_.advance();
        scanner_.leave();
        return result;
    }

    // Holds the position shared by all the readers; each one leaves it just behind the value it
    // read, where the next one starts.
    Scanner scanner_;
};

}  // namespace

std::string encode_file(const Project& project) {
    std::string out;
    RecordWriter<Layout::file>(out, text_estimate(project)).value(project, 0);
    return out;
}

// The constructor and destructor are defined where Texts is a complete type, which unique_ptr
// needs in order to create and delete it.
WrittenRecords::WrittenRecords() : texts_(std::make_unique<Texts>()) {}
WrittenRecords::~WrittenRecords() = default;

// Hands the writer the file texts held in `written`; answers use a separate member, so the two
// layouts do not mix.
std::string encode_file(const Project& project, WrittenRecords& written) {
    std::string out;
    RecordWriter<Layout::file>(out, text_estimate(project), &written.texts().file).value(project, 0);
    return out;
}

// Parses and migrates without validating, which decode() adds. Exceptions stop here: parse faults
// and exhausted memory both come back as failures.
Result<Project> Project::read_migrated(std::string_view bytes) {
    Project project;
    try {
        FileReader(bytes).document(project);
    } catch (const json::ParseError& error) {
        // The fault carries only a count into the text, so the position suffix is worked out from
        // the bytes, and only when reading fails.
        return fail(error.message + json::position_suffix(bytes, error.count));
    } catch (const std::bad_alloc&) {
        return fail("The project file is too large to read");
    }
    // Version 1 predates linked audio: the audio timeline is rebuilt from the clips.
    if (project.schema_version == 1) {
        // Setting 2 also makes the next condition true, so a version 1 project gets its audio
        // rebuilt and then ends at the current version in the same call.
        project.schema_version = 2;
        sync_linked(project);
    }
    // Versions 2 to 4 need only the new number, as fields absent from the text already got their
    // initial values while reading. Any other number, such as 0, passes through unchanged.
    if (project.schema_version >= 2 && project.schema_version <= 4) {
        project.schema_version = current_schema_version;
    }
    return project;
}

Result<Project> Project::decode(std::string_view bytes, CaptionTextCheck caption_text) {
    // A read failure returns from here at once. Validation comes after migration, so older
    // projects are checked in their migrated form.
    Project project = TRY(read_migrated(bytes));
    if (auto valid = project.validate(caption_text); !valid) return fail(std::move(valid.error()));
    return project;
}

}  // namespace quorvelle::model
