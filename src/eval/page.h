// The HTML page of a qvx_eval run (--html on every subcommand).
#ifndef QVX_EVAL_PAGE_H
#define QVX_EVAL_PAGE_H

#include <string>

#include <nlohmann/json.hpp>

#include "results_db.h"

namespace qvx_eval {

// Writes the page of a run to path, whole: the run's identity, settings
// and machine from stored (its subcommand picks the body), then the
// subcommand's figures from report, the object its --json writes (for
// record: images, answered, refused, undecodable, seconds, out, stopped);
// null when the run failed before it had figures. Throws
// qvx::driver::Error.
void write_page(const std::string& path, const qvx::driver::StoredRun& stored, const nlohmann::ordered_json& report);

}  // namespace qvx_eval

#endif  // QVX_EVAL_PAGE_H
