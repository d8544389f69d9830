// The head of a run's page from what the results database keeps of it: how
// it ended, the library, the settings and the machine. qvx_eval's pages and
// qvx_history's share it.
#ifndef QVX_DRIVER_RUN_PAGE_H
#define QVX_DRIVER_RUN_PAGE_H

#include <string>

#include <nlohmann/json.hpp>

#include "html.h"
#include "results_db.h"

namespace qvx::report {

// A failure banner when run.ended is not "" ("This run ended early: ..."),
// then the sections "Library" (path, SHA-256, version), "Settings" (each of
// run.settings' keys; nested values written as JSON) and "Run" (tool and
// subcommand, run id, date, machine, exit status).
void run_sections(Page& page, const driver::StoredRun& run);

// A JSON value as one cell's text: a string as it is, null as "-", true and
// false as "yes" and "no", an array of plain values joined by ", " (at most
// 5, then "..."), anything else as JSON.
std::string cell_text(const nlohmann::ordered_json& value);

}  // namespace qvx::report

#endif  // QVX_DRIVER_RUN_PAGE_H
