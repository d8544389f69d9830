/*
 * Renders what the results database keeps of a run as the first sections of a report page.
 * run_sections sends each settings value through cell_text, so a setting that holds a short list
 * of plain values reads as a list rather than as JSON.
 */
#include "run_page.h"

#include "output.h"

namespace qvx::report {

std::string cell_text(const nlohmann::ordered_json& v)
{
    if (v.is_null()) return "-";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    if (v.is_array()) {
        // An array is plain only when every element is a primitive; one object or nested array
        // inside sends the whole array to the JSON text below.
        bool plain = true;
        for (const auto& x : v) plain = plain && x.is_primitive();
        if (plain) {
            std::string s;
            // At most five elements are shown, each through cell_text: ["a","b","c","d","e","f"]
            // reads "a, b, c, d, e, ... (6 in all)".
            for (size_t k = 0; k < v.size() && k < 5; ++k) s += (k ? ", " : "") + cell_text(v[k]);
            if (v.size() > 5) s += ", ... (" + std::to_string(v.size()) + " in all)";
            // An empty array counts as plain, because the loop never clears plain, and it reads
            // "none".
            return v.empty() ? "none" : s;
        }
    }
    return driver::json_text(v);
}

void run_sections(Page& page, const driver::StoredRun& run)
{
    if (!run.ended.empty()) page.banner("This run ended early: " + run.ended + ". What it measured until then is shown.");
    page.section("Library");
    page.facts({{"path", run.library_path.empty() ? "-" : run.library_path},
                {"SHA-256", run.library_sha256.empty() ? "-" : run.library_sha256},
                {"version", run.library_version.empty() ? "-" : run.library_version}});
    Facts settings;
    // Parsing runs without exceptions. Settings text that is not JSON gives a discarded value,
    // which is not an object, so the Settings section is left out and the page does not fail.
    const auto parsed = nlohmann::ordered_json::parse(run.settings, nullptr, false);
    if (parsed.is_object())
        for (const auto& item : parsed.items()) settings.push_back({item.key(), cell_text(item.value())});
    if (!settings.empty()) {
        page.section("Settings");
        page.facts(settings);
    }
    const driver::Machine& m = run.machine;
    page.section("Run");
    page.facts({{"tool", run.tool + (run.subcommand.empty() ? "" : " " + run.subcommand)},
                {"run id", run.id},
                {"date", run.date},
                {"machine", m.host + ": " + (m.cpu_model.empty() ? "CPU unknown" : m.cpu_model) + ", " +
                                std::to_string(m.cores) + " cores, " + m.kernel},
                {"exit status", std::to_string(run.exit_status) + (run.exit_status == 0 ? " (success)" : " (failed)")}});
}

}  // namespace qvx::report
