// The command-line convention shared by every tool: --version, validators
// whose messages name the option and what it expects, one parse entry that
// prints help, version or the error, and the exit statuses.
//
//   0  success
//   1  the run or a check failed (a library that will not load or
//      initialise, a failed call, a failed check)
//   2  bad usage: a malformed or out-of-range value, a named input that does
//      not exist or is not of the right kind, an output that cannot be
//      created; all found before any work starts
//
// A refused value reads "<tool>: --batch: 'abc' is not a whole number",
// followed by one line of usage hint.
#ifndef QVX_DRIVER_CLI_H
#define QVX_DRIVER_CLI_H

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace qvx::cli {

const int kExitOk = 0;
const int kExitFailed = 1;
const int kExitUsage = 2;

// Bad usage found after parsing (an input directory without one image, a
// value the library refused): the tool prints it with the hint and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The project's version and the source revision it was configured from
// ("unknown" outside a git checkout).
const char* project_version();
const char* source_revision();
// "<tool> <version> (revision <revision>)", the --version line.
std::string version_line(const std::string& tool);

// Validators. Each passes a value through unchanged or refuses it with a
// message that says what was expected; CLI11 puts the option's name in front.
// An integer of at most 18 digits, optional sign, within [min, max].
CLI::Validator whole_number(long long min, long long max = std::numeric_limits<long long>::max());
// A finite decimal number within [min, max]; unit (say "seconds") follows
// the bounds in the message.
// A list of whole numbers within [min, max] (see list_values): at most
// kMaxListValues of them once expanded.
constexpr size_t kMaxListValues = 64;
CLI::Validator whole_number_list(long long min, long long max);
// The values of a list: items separated by commas, each a whole number N, a
// range A:B (A, A+1, ... B), A:B:S (A, A+S, ... up to B) or A:B:xF (A, A*F,
// A*F*F, ... up to B). Returns false and says why in error (quoting text)
// when an item is malformed, a value is outside [min, max], a range runs
// backwards, a step or factor is too small, or there are more than
// kMaxListValues values. Repeated values are kept once, where they first
// come.
bool list_values(const std::string& text, long long min, long long max, std::vector<long long>& values,
                 std::string& error);
CLI::Validator number(double min, double max = std::numeric_limits<double>::infinity(), const std::string& unit = "");
// One of a few names, in any case, for Option::transform: the value becomes
// the name as listed; anything else reads "'foo' is not one of a, b".
CLI::Validator one_of(const std::vector<std::string>& names);
CLI::Validator non_empty();
// A named input: an existing regular file (following symbolic links), or an
// existing directory.
CLI::Validator existing_file();
CLI::Validator existing_dir();
// An output file that can be created: not a directory, in an existing
// writable directory (no tool creates missing parent directories).
CLI::Validator output_file();
// An output directory: an existing writable directory, or one whose parent
// exists (the tool then creates that one level only).
CLI::Validator output_dir();
// A plot: its format is its extension, .png or .svg.
CLI::Validator plot_file();
// A UTC date or time as the tools write them, or the start of one that ends
// at a field: 2026, 2026-12, 2026-12-01, 2026-12-01T09:30:00Z.
CLI::Validator utc_date();

// The message a validator gives for value ("" when it passes); for tests.
std::string refusal(const CLI::Validator& validator, const std::string& value);

// Adds --version (the version line on stdout, exit 0) to app.
void add_version(CLI::App& app);

// "Usage: <tool> [SUBCOMMAND] [OPTIONS]; run <tool> --help for the options".
std::string usage_hint(const std::string& tool, bool subcommands);

// Prints "<tool>: <message>" and the usage hint on stderr; returns 2.
int usage_error(const std::string& tool, bool subcommands, const std::string& message);
int usage_error(const CLI::App& app, const std::string& message);

// Parses the command line into app (with its subcommands). Returns -1 when
// the tool should go on; otherwise the exit status, having printed help or
// the version line (0) or one line naming what is wrong and the hint (2).
// Arguments nobody expects are listed in the order given; a word where a
// subcommand belongs that names none is called an unknown subcommand.
int parse(CLI::App& app, int argc, char** argv);

}  // namespace qvx::cli

#endif  // QVX_DRIVER_CLI_H
