/*
 * Implements the shared command-line conventions. Validators wrap a lambda that returns "" to
 * accept a value or a message to refuse it. list_values parses the lists behind whole_number_list.
 * parse checks the word order before CLI11 runs, turns CLI11's help, version and parse exceptions
 * into exit statuses, and refuses any leftover arguments. The file validators use stat and access,
 * so each answer reflects the filesystem at the moment of validation. Every refusal reaches the
 * user through usage_error, which flattens the message to one line and adds the usage hint.
 */
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <vector>

#ifndef QVX_PROJECT_VERSION
// The build may define these; otherwise --version reports "unknown" for both.
#define QVX_PROJECT_VERSION "unknown"
#endif
#ifndef QVX_SOURCE_REVISION
#define QVX_SOURCE_REVISION "unknown"
#endif

namespace qvx::cli {

namespace {

std::string in_quotes(const std::string& value) { return "'" + value + "'"; }

// Fifteen significant digits print bounds such as 0.1 or 256 as written, without binary noise; a
// value with more digits, such as LLONG_MAX, would print as 9.22337203685478e+18.
std::string shown(double v)
{
    std::ostringstream s;
    s.precision(15);
    s << v;
    return s.str();
}

// True for [+-]digits.
bool integer_text(const std::string& v)
{
    size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    // After one optional sign there must be at least one character, so "", "+" and "-" are
    // refused.
    if (i == v.size()) return false;
    for (; i < v.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(v[i]))) return false;
    return true;
}

// True for [+-]digits[.digits][(e|E)[+-]digits], or with the digits only
// after the point: no hex, no inf, no nan.
bool decimal_text(const std::string& v)
{
    size_t i = 0;
    // Advances i past a run of digits and returns how many it consumed, so the same cursor serves
    // the integer part, the fraction and the exponent.
    const auto digits = [&] {
        const size_t from = i;
        while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
        return i - from;
    };
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    size_t mantissa = digits();
    if (i < v.size() && v[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // There must be a digit on at least one side of the point: ".5" and "5." pass, while "." and
    // "-" fail.
    if (mantissa == 0) return false;
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        // An exponent marker must be followed by digits, so "1e" and "1e+" are refused.
        if (digits() == 0) return false;
    }
    // Any other trailing text leaves i short of the end: for "1.5x", i stops at 3 of 4 and the
    // text is refused.
    return i == v.size();
}

// How a range reads: "1 to 256", "0 or more", "255 or less", or "" when
// neither end is one that a user would meet (the bounds of an int).
template <typename T>
std::string bounds_text(T min, T max, bool low, bool high, const std::string& unit)
{
    const std::string u = unit.empty() ? "" : " " + unit;
    // Example: min 1, max 256, both ends stated and unit "seconds" give "1 to 256 seconds"; with
    // only low stated, the text reads "1 seconds or more".
    if (low && high) return shown(static_cast<double>(min)) + " to " + shown(static_cast<double>(max)) + u;
    if (low) return shown(static_cast<double>(min)) + u + " or more";
    if (high) return shown(static_cast<double>(max)) + u + " or less";
    return "";
}

// The same range as --help shows it after the type: "[1, 256]", "0 or more".
template <typename T>
std::string bounds_help(T min, T max, bool low, bool high)
{
    // Only a range with two stated ends gets brackets; a one-ended range reads as bounds_text
    // gives it, and a range with no stated end gives "".
    if (low && high) return "[" + shown(static_cast<double>(min)) + ", " + shown(static_cast<double>(max)) + "]";
    return bounds_text(min, max, low, high, "");
}

std::string integer_bound(long long v) { return std::to_string(v); }

// Carries stat's answer, or the errno of a failed stat, so callers can tell a missing path
// (ENOENT) from one that cannot be reached.
struct stat_result {
    bool exists = false;
    int error = 0;
    struct stat st {};
};

stat_result stat_path(const std::string& path)
{
    stat_result r;
    // stat follows symbolic links, so a link is judged by what it points to.
    if (::stat(path.c_str(), &r.st) == 0)
        r.exists = true;
    else
        r.error = errno;
    return r;
}

std::string parent_of(const std::string& path)
{
    const std::string parent = std::filesystem::path(path).parent_path().string();
    // A bare file name has an empty parent path, which stands for the current directory: "out.csv"
    // checks ".".
    return parent.empty() ? "." : parent;
}

// "" when dir is an existing directory this process may create files in.
std::string writable_dir(const std::string& dir, const std::string& path)
{
    const stat_result d = stat_path(dir);
    if (!d.exists)
        return in_quotes(path) + ": the directory " + in_quotes(dir) +
               (d.error == ENOENT ? " does not exist" : ": " + std::string(std::strerror(d.error)));
    if (!S_ISDIR(d.st.st_mode)) return in_quotes(path) + ": " + in_quotes(dir) + " is not a directory";
    // Creating an entry needs both write and search permission on the directory; access checks
    // them with the real user and group IDs.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return in_quotes(path) + ": cannot create files in " + in_quotes(dir);
    return "";
}

void allow_extras_everywhere(CLI::App& app)
{
    app.allow_extras();
    // Recurses so that every nested subcommand keeps unknown arguments instead of throwing, which
    // lets parse collect them afterwards and report them together.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) allow_extras_everywhere(*sub);
}

// Trailing newlines are dropped and inner ones become spaces, so a multi-line CLI11 message still
// prints as one line.
std::string one_line(std::string text)
{
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

std::string joined(const std::vector<std::string>& words, const char* separator)
{
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

std::vector<std::string> subcommand_names(const CLI::App& app)
{
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
    return names;
}

// The arguments that come before the first subcommand word, when that
// first argument is neither a subcommand nor one of app's own options;
// empty when all is in order.
std::string misplaced_before_subcommand(const CLI::App& app, int argc, char** argv)
{
    const std::vector<std::string> names = subcommand_names(app);
    // A tool without subcommands, or a command line with no arguments, cannot have anything
    // misplaced.
    if (names.empty() || argc < 2) return "";
    const auto is_subcommand = [&](const std::string& word) {
        for (const std::string& n : names)
            if (word == n) return true;
        return false;
    };
    const std::string first = argv[1];
    if (is_subcommand(first)) return "";
    // An option of the top-level app may come before the subcommand; "--flag=value" is looked up
    // by the part before "=".
    if (first.rfind("-", 0) == 0) {
        const std::string flag = first.substr(0, first.find('='));
        if (app.get_option_no_throw(flag) != nullptr) return "";
    }
    // A first word that is neither an option nor a subcommand is reported as an unknown
    // subcommand.
    if (first.rfind("-", 0) != 0)
        return "unknown subcommand " + in_quotes(first) + " (subcommands: " + joined(names, ", ") + ")";
    std::vector<std::string> before;
    std::string sub;
    // Collects everything up to the first subcommand word: for "tool --batch 4 run", where --batch
    // is not an option of the app, this gives "--batch 4" and the subcommand "run".
    for (int i = 1; i < argc; ++i) {
        if (is_subcommand(argv[i])) {
            sub = argv[i];
            break;
        }
        before.push_back(argv[i]);
    }
    if (sub.empty())
        return "unexpected arguments: " + joined(before, " ") + " (a subcommand comes first: " + joined(names, ", ") + ")";
    return "unexpected arguments before the subcommand " + sub + ": " + joined(before, " ") +
           " (options follow the subcommand: " + app.get_name() + " " + sub + " [OPTIONS])";
}

}  // namespace

const char* project_version() { return QVX_PROJECT_VERSION; }
const char* source_revision() { return QVX_SOURCE_REVISION; }

std::string version_line(const std::string& tool)
{
    return tool + " " + project_version() + " (revision " + source_revision() + ")";
}

CLI::Validator whole_number(long long min, long long max)
{
    // A bound at an int's end is the type's limit, not a rule worth stating.
    const bool low = min > INT_MIN, high = max < INT_MAX;
    const std::string bounds = bounds_text(min, max, low, high, "");
    return CLI::Validator(
        [=](std::string& v) -> std::string {
            if (!integer_text(v)) return in_quotes(v) + " is not a whole number";
            errno = 0;
            const long long n = std::strtoll(v.c_str(), nullptr, 10);
            // strtoll signals overflow with ERANGE and a clamped value, so on ERANGE the sign of
            // the text decides the direction; without ERANGE the parsed value is compared with the
            // bounds.
            const bool too_low = (errno == ERANGE && v[0] == '-') || (errno != ERANGE && n < min);
            const bool too_high = (errno == ERANGE && v[0] != '-') || (errno != ERANGE && n > max);
            // With a stated lower bound, the message gives the range ("must be from 1 to 256",
            // "must be 0 or more"); at the int limit, it names the number itself.
            if (too_low) return low ? "must be " + (high ? "from " + bounds : bounds) : in_quotes(v) + " is too small (at least " + integer_bound(min) + ")";
            if (too_high) return high ? "must be " + (low ? "from " + bounds : bounds) : in_quotes(v) + " is too large (at most " + integer_bound(max) + ")";
            return "";
        },
        bounds_help(min, max, low, high));
}

bool list_values(const std::string& text, long long min, long long max, std::vector<long long>& values,
                 std::string& error)
{
    // Cleared first so that earlier contents never mix in; after a refusal it may still hold the
    // values read before the bad item.
    values.clear();
    // A single number reads as any whole number option would.
    if (text.find_first_of(",:") == std::string::npos) {
        error = refusal(whole_number(min, max), text);
        if (!error.empty()) return false;
        values.push_back(std::strtoll(text.c_str(), nullptr, 10));
        return true;
    }
    const std::string bounds = "from " + std::to_string(min) + " to " + std::to_string(max);
    const std::string what = in_quotes(text) + ": ";
    // One whole number of an item, within the bounds unless free.
    const auto whole = [&](const std::string& v, long long& n, bool free) {
        if (!integer_text(v)) {
            error = what + in_quotes(v) + " is not a whole number";
            return false;
        }
        errno = 0;
        n = std::strtoll(v.c_str(), nullptr, 10);
        if (errno == ERANGE || (!free && (n < min || n > max))) {
            error = what + v + " is out of range (values must be " + bounds + ")";
            return false;
        }
        return true;
    };
    // A repeated value is dropped before counting, so "1,1,1" is one value; the limit is checked
    // after the push, and a refused list ends with kMaxListValues + 1 entries.
    const auto add = [&](long long v) {
        for (long long seen : values)
            if (seen == v) return true;
        values.push_back(v);
        if (values.size() <= kMaxListValues) return true;
        error = what + "more than " + std::to_string(kMaxListValues) + " values";
        return false;
    };
    std::stringstream items(text);
    std::string item;
    size_t count = 0;
    // getline drops an empty field at the end, so a trailing comma is caught after the loop, not
    // here.
    while (std::getline(items, item, ',')) {
        ++count;
        if (item.empty()) {
            error = what + "an empty item";
            return false;
        }
        std::vector<std::string> parts;
        std::stringstream fields(item);
        std::string field;
        while (std::getline(fields, field, ':')) parts.push_back(field);
        // getline also drops an empty last field inside the item; adding it back makes "3:" two
        // parts, whose second is then refused as not a whole number.
        if (item.back() == ':') parts.push_back("");
        long long a = 0, b = 0, step = 1;
        bool times = false;
        if (parts.size() == 1) {
            if (!whole(parts[0], a, false) || !add(a)) return false;
            continue;
        }
        if (parts.size() > 3) {
            error = what + in_quotes(item) + " is not a range (A:B, A:B:STEP or A:B:xFACTOR)";
            return false;
        }
        if (!whole(parts[0], a, false) || !whole(parts[1], b, false)) return false;
        if (parts.size() == 3) {
            // A leading "x" marks a factor: "1:64:x2" gives step 2 with times set, while "0:10:3"
            // is a plain step of 3.
            times = !parts[2].empty() && parts[2][0] == 'x';
            if (!whole(times ? parts[2].substr(1) : parts[2], step, true)) return false;
            // A step below 1 or a factor below 2 would never move v toward b, so the loop below
            // would not end.
            if (step < (times ? 2 : 1)) {
                error = what + in_quotes(item) + ": the " + (times ? "factor must be 2" : "step must be 1") + " or more";
                return false;
            }
        }
        if (b < a) {
            error = what + in_quotes(item) + " runs backwards (a range is LOW:HIGH)";
            return false;
        }
        // Multiplying a start of 0 or below never moves it up toward b, for example 0, 0, 0 or -1,
        // -2, -4.
        if (times && a <= 0) {
            error = what + in_quotes(item) + ": a range by a factor starts at 1 or more";
            return false;
        }
        // The next value is made only when it stays within b, so no step overflows.
        for (long long v = a;; v = times ? v * step : v + step) {
            if (!add(v)) return false;
            // Example: for 1:10:x3, 1 is added; 1 > 10/3 = 3 is false, so v becomes 3; 3 > 3 is
            // false, so v becomes 9; 9 > 3 breaks, giving 1, 3, 9. For 0:10:4, the values are 0,
            // 4, 8, and the loop stops at 8 because 4 > 10 - 8.
            if (times ? v > b / step : step > b - v) break;
        }
    }
    // A trailing comma leaves getline no final item, so "1,2," is refused here as an empty item.
    if (count == 0 || text.back() == ',') {
        error = what + (count == 0 ? "no value" : "an empty item");
        return false;
    }
    return true;
}

CLI::Validator whole_number_list(long long min, long long max)
{
    return CLI::Validator(
        [=](std::string& v) -> std::string {
            std::vector<long long> values;
            std::string error;
            // The expanded values are discarded; only whether the text is accepted matters to the
            // validator.
            return list_values(v, min, max, values, error) ? "" : error;
        },
        "[" + std::to_string(min) + ", " + std::to_string(max) + "], a list or range");
}

CLI::Validator number(double min, double max, const std::string& unit)
{
    // An infinite bound means there is no bound on that side; with the default max, number(0)
    // reads "0 or more".
    const bool low = std::isfinite(min), high = std::isfinite(max);
    const std::string bounds = bounds_text(min, max, low, high, unit);
    return CLI::Validator(
        [=](std::string& v) -> std::string {
            if (!decimal_text(v)) return in_quotes(v) + " is not a number";
            const double x = std::strtod(v.c_str(), nullptr);
            // decimal_text has already refused inf and nan text, but a long exponent such as
            // "1e999" still overflows strtod to infinity and is refused here.
            if (!std::isfinite(x)) return in_quotes(v) + " is too large";
            if (x < min || x > max) return "must be " + ((low && high) ? "from " + bounds : bounds);
            return "";
        },
        bounds_help(min, max, low, high));
}

CLI::Validator one_of(const std::vector<std::string>& names)
{
    const auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    return CLI::Validator(
        [=](std::string& v) -> std::string {
            // Matching ignores ASCII case, and the listed spelling is written back into v: with
            // the names {"fast", "full"}, "FAST" becomes "fast".
            for (const std::string& name : names)
                if (lower(v) == lower(name)) {
                    v = name;
                    return "";
                }
            return in_quotes(v) + " is not one of " + joined(names, ", ");
        },
        "");
}

CLI::Validator non_empty()
{
    return CLI::Validator([](std::string& v) { return v.empty() ? std::string("must not be empty") : std::string(); },
                          "");
}

CLI::Validator existing_file()
{
    return CLI::Validator(
        [](std::string& v) -> std::string {
            const stat_result s = stat_path(v);
            // stat follows links, so a link to a regular file passes and a link whose target is
            // missing reads as no such file.
            if (!s.exists) return in_quotes(v) + (s.error == ENOENT ? ": no such file" : ": " + std::string(std::strerror(s.error)));
            if (S_ISDIR(s.st.st_mode)) return in_quotes(v) + " is a directory, not a file";
            if (!S_ISREG(s.st.st_mode)) return in_quotes(v) + " is not a regular file";
            return "";
        },
        "");
}

CLI::Validator existing_dir()
{
    return CLI::Validator(
        [](std::string& v) -> std::string {
            const stat_result s = stat_path(v);
            if (!s.exists)
                return in_quotes(v) + (s.error == ENOENT ? ": no such directory" : ": " + std::string(std::strerror(s.error)));
            if (!S_ISDIR(s.st.st_mode)) return in_quotes(v) + " is not a directory";
            return "";
        },
        "");
}

CLI::Validator output_file()
{
    return CLI::Validator(
        [](std::string& v) -> std::string {
            if (v.empty()) return "must not be empty";
            const stat_result s = stat_path(v);
            if (s.exists && S_ISDIR(s.st.st_mode)) return in_quotes(v) + " is a directory, not a file";
            // An existing file must itself be writable; a missing one is judged by whether its
            // directory can hold it.
            if (s.exists && ::access(v.c_str(), W_OK) != 0) return in_quotes(v) + " is not writable";
            return writable_dir(parent_of(v), v);
        },
        "");
}

CLI::Validator output_dir()
{
    return CLI::Validator(
        [](std::string& v) -> std::string {
            if (v.empty()) return "must not be empty";
            const stat_result s = stat_path(v);
            // An existing directory is accepted only with write and search permission; a missing
            // one is accepted when its parent could hold it.
            if (s.exists) {
                if (!S_ISDIR(s.st.st_mode)) return in_quotes(v) + " is not a directory";
                return ::access(v.c_str(), W_OK | X_OK) == 0 ? "" : in_quotes(v) + " is not writable";
            }
            return writable_dir(parent_of(v), v);
        },
        "");
}

CLI::Validator plot_file()
{
    return CLI::Validator(
        [](std::string& v) -> std::string {
            std::string ext = std::filesystem::path(v).extension().string();
            // Lowering the extension makes "plot.PNG" pass; a name with no extension gives "" and
            // is refused.
            for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ext == ".png" || ext == ".svg") return "";
            return in_quotes(v) + ": the format comes from the extension, .png or .svg";
        },
        "");
}

CLI::Validator utc_date()
{
    return CLI::Validator(
        [](std::string& v) -> std::string {
            // Each field may appear only after all of the ones before it: "2026-12" passes but
            // "2026-12T09" does not. Only the shape is checked, so a month of 13 matches too.
            static const std::regex date(R"(\d{4}(-\d\d(-\d\d(T\d\d(:\d\d(:\d\dZ?)?)?)?)?)?)");
            if (std::regex_match(v, date)) return "";
            return in_quotes(v) + " is not a UTC date or time (2026-12-01, 2026-12-01T09:30:00Z)";
        },
        "");
}

std::string refusal(const CLI::Validator& validator, const std::string& value)
{
    // The validator's call takes a modifiable string, so the value is copied and the caller's text
    // is left unchanged.
    std::string v = value;
    return validator(v);
}

void add_version(CLI::App& app) { app.set_version_flag("--version", version_line(app.get_name()), "Print the version and the source revision, and exit"); }

std::string usage_hint(const std::string& tool, bool subcommands)
{
    return "Usage: " + tool + (subcommands ? " SUBCOMMAND" : "") + " [OPTIONS]; run " + tool + " --help for the options";
}

int usage_error(const std::string& tool, bool subcommands, const std::string& message)
{
    std::cerr << tool << ": " << one_line(message) << "\n" << usage_hint(tool, subcommands) << "\n";
    return kExitUsage;
}

int usage_error(const CLI::App& app, const std::string& message)
{
    // The usage hint shows SUBCOMMAND only for apps that have subcommands.
    return usage_error(app.get_name(), !subcommand_names(app).empty(), message);
}

int parse(CLI::App& app, int argc, char** argv)
{
    // This order check runs before CLI11 sees the arguments, so a misplaced word gets this message
    // instead of CLI11's own.
    const std::string misplaced = misplaced_before_subcommand(app, argc, argv);
    if (!misplaced.empty()) return usage_error(app, misplaced);
    allow_extras_everywhere(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // app.exit prints the help or the version line and returns CLI11's exit code for it.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RequiredError& e) {
        const std::vector<std::string> names = subcommand_names(app);
        // get_subcommands() lists the subcommands that were chosen; when there are none, the
        // required error is reworded to name the subcommands.
        if (!names.empty() && app.get_subcommands().empty())
            return usage_error(app, "a subcommand is required: " + joined(names, ", "));
        return usage_error(app, e.what());
    } catch (const CLI::ParseError& e) {
        return usage_error(app, e.what());
    }
    // remaining(true) also collects the unused arguments of subcommands, in the order they were
    // given.
    const std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty())
        return usage_error(app, std::string(extras.size() == 1 ? "unexpected argument: " : "unexpected arguments: ") +
                                    joined(extras, " "));
    // -1 is never an exit status, so the caller can tell "go on" apart from every status above.
    return -1;
}

}  // namespace qvx::cli
