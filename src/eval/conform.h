// The promises a libquorvix.so makes in its header and that the harness
// relies on, each as one check that runs against a table of the five calls.
#ifndef QVX_EVAL_CONFORM_H
#define QVX_EVAL_CONFORM_H

#include <string>
#include <vector>

#include "calls.h"
#include "output.h"
#include "pixels.h"

namespace qvx_eval {

enum class Outcome { pass, fail, skip };
const char* outcome_name(Outcome o);  // "pass", "fail", "skip"

struct CheckResult {
    Outcome outcome = Outcome::fail;
    std::string detail;
};

// What every check gets: the calls and the committed images, decoded.
struct CheckInput {
    Calls calls;
    std::vector<Pixels> committed;
};

struct Check {
    const char* name;     // as given to --skip
    const char* summary;  // one line for --help and the README
    bool needs_handle;    // skipped when the init check failed
    CheckResult (*run)(const CheckInput& in);
};

// text as one printable line: control bytes shown as \xNN, cut after 120
// bytes with "...". For texts that come from the library.
inline std::string printable(const std::string& text) { return qvx::driver::printable(text, 120); }

// Every check, in the order they run.
const std::vector<Check>& conformance_checks();

// The check called name, or null.
const Check* find_check(const std::string& name);

}  // namespace qvx_eval

#endif  // QVX_EVAL_CONFORM_H
