/*
 * Runs the library's qvx_process over each labelled image and turns the answers into figures.
 * answer_rows decodes each row, marks the call on the worker's CallMark, checks the guard bytes
 * behind the result and hands a RowAnswer to a sink. encode and decode_answer carry that answer
 * between processes as bytes, and AccuracyTally::add scores it on the receiving side. finish
 * copies the tally and runs re-identification over the kept features when the labels have
 * identities. print_accuracy and accuracy_json then render the AccuracyRun as a table for people
 * or as JSON.
 */
#include "accuracy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "classes.h"
#include "error.h"
#include "images.h"
#include "progress.h"
#include "pixels.h"
#include "results.h"

namespace qvx_eval {
namespace {

// An absent figure prints as "-"; otherwise it is fixed-point with the given decimals, e.g.
// 0.81234 with 3 decimals prints "0.812".
std::string figure(const std::optional<double>& v, int decimals = 3)
{
    if (!v) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, *v);
    return buf;
}

// An absent figure becomes JSON null rather than a number, so a reader can tell "no figure" from
// zero.
nlohmann::ordered_json value(const std::optional<double>& v)
{
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void answer_rows(const Calls& calls, void* handle, const LabelSet& labels, qvx::driver::CallMark& mark,
                 const std::function<void(const RowAnswer&)>& sink)
{
    // Counts only calls actually made, so undecodable rows take no number: if row 0 fails to
    // decode and row 1 is analysed, row 1's call is number 1.
    int64_t number = 0;
    for (size_t k = 0; k < labels.rows.size(); ++k) {
        const LabelRow& row = labels.rows[k];
        RowAnswer a;
        a.row = static_cast<int>(k);
        cv::Mat image;
        // A failed decode reaches the sink with decoded false and the error text, and the library
        // is never called for that row.
        if (!qvx::driver::decode_image(row.path, image, a.error)) {
            a.decoded = false;
            sink(a);
            continue;
        }
        Pixels pixels = from_mat(image, row.file);
        // A feature the library does not write reads as NaN: unusable, not
        // leftover memory.
        qvx::driver::GuardedResults result(1);
        std::fill(result[0].feature, result[0].feature + QVF_FEATURE_SIZE, std::numeric_limits<float>::quiet_NaN());
        // Bumped before the mark, so the mark and any overrun message name the same call.
        ++number;
        {
            // The mark lives only in this inner scope, so the call counts as in progress just
            // while qvx_process runs; decoding and the overrun check are never charged to the call
            // timeout.
            qvx::driver::MarkedCall in_call(mark, qvx::driver::Call::process, 0, number);
            a.status = calls.process(handle, pixels.record(), result.data());
        }
        // A negative value means the guard bytes behind the result are intact; anything else
        // aborts the whole run with a LibraryFault for library 0 instead of scoring a result whose
        // memory was written past.
        const long off = result.overrun();
        if (off >= 0)
            throw qvx::driver::LibraryFault(qvx::driver::overrun_line("qvx_process call " + std::to_string(number), 1, off) +
                                            " on " + row.path + " (line " + std::to_string(row.line) + ")", 0);
        // The result is copied out of the guarded buffer only after the guard check has passed.
        a.result = result[0];
        sink(a);
    }
}

// One AttributeTally is made per attribute column the labels file has, sized by that position's
// class count, so positions without a column are never scored.
AccuracyTally::AccuracyTally(const LabelSet& labels) : labels_(labels)
{
    run_.labels = labels.source;
    run_.rows = static_cast<int>(labels.rows.size());
    for (int pos = 0; pos < kAttributes; ++pos)
        if (labels.has_column[pos]) run_.attributes.push_back({pos, AttributeTally(kClassCount[pos])});
}

void AccuracyTally::add(const RowAnswer& a)
{
    // The bar advances by row index plus one, so it also moves for rows that end up unscored.
    bar_.update(a.row + 1, run_.rows);
    // at() throws for a row index outside the labels, such as one from a malformed decoded answer.
    const LabelRow& row = labels_.rows.at(static_cast<size_t>(a.row));
    const std::string where = row.path + " (line " + std::to_string(row.line) + ")";
    if (!a.decoded) {
        std::cerr << "qvx_eval: " << a.error << " (line " << row.line << "); not scored\n";
        run_.unreadable.push_back(where);
        return;
    }
    if (a.status != 0) {
        std::cerr << "qvx_eval: qvx_process returned " << a.status << " for " << where << "; not scored\n";
        run_.failed.push_back(where + ": status " + std::to_string(a.status));
        return;
    }
    // scored counts only decoded images whose call returned 0; the contract tally sees each such
    // result before the per-attribute scoring.
    ++run_.scored;
    run_.contract.add(a.result);
    for (AttributeFigures& f : run_.attributes) {
        const int truth = row.label[f.position];
        // A row labelled kUnknown at this position adds nothing to this attribute, while its other
        // attributes are still scored.
        if (truth == kUnknown) continue;
        const classify_obj_res& r = a.result.res_objs[f.position];
        f.tally.add(truth, r.res_index, r.res_prob);
    }
    if (labels_.has_identity) {  // features are kept only when they will be compared
        // identities_ and features_ grow in step, so entry k of each belongs to the same image.
        identities_.push_back(row.identity);
        features_.emplace_back(a.result.feature, a.result.feature + QVF_FEATURE_SIZE);
    }
}

AccuracyRun AccuracyTally::finish(const std::string& ended_early)
{
    bar_.finish();
    // finish works on a copy, so later add calls still build on the live tally, and
    // re-identification is computed afresh on each call.
    AccuracyRun run = run_;
    run.ended_early = ended_early;
    if (labels_.has_identity) {
        qvx::driver::ProgressBar reid_bar("queries");
        run.reid = reidentify(identities_, features_, [&](long queries_done, long total) { reid_bar.update(queries_done, total); });
    }
    return run;
}

std::string encode(const RowAnswer& a)
{
    // The layout is three int32 values in native byte order (row, decoded flag, status) followed
    // by the result struct's raw bytes when decoded, or by the error text when not; the raw copy
    // relies on both ends being the same program.
    std::string s(sizeof(int32_t) * 3, '\0');
    const int32_t head[3] = {a.row, a.decoded ? 1 : 0, a.status};
    std::memcpy(s.data(), head, sizeof head);
    if (a.decoded)
        s.append(reinterpret_cast<const char*>(&a.result), sizeof a.result);
    else
        s += a.error;
    return s;
}

// Reading is lenient: input shorter than the header leaves row 0, decoded false and status 0, and
// a decoded answer whose remainder is not exactly the struct's size keeps those bytes as error
// text with a default result.
RowAnswer decode_answer(const std::string& bytes)
{
    RowAnswer a;
    int32_t head[3] = {0, 0, 0};
    if (bytes.size() >= sizeof head) std::memcpy(head, bytes.data(), sizeof head);
    a.row = head[0];
    a.decoded = head[1] != 0;
    a.status = head[2];
    const std::string rest = bytes.size() >= sizeof head ? bytes.substr(sizeof head) : std::string();
    if (a.decoded && rest.size() == sizeof a.result)
        std::memcpy(static_cast<void*>(&a.result), rest.data(), sizeof a.result);
    else
        a.error = rest;
    return a;
}

void print_accuracy(std::ostream& out, const AccuracyRun& run)
{
    out << "labels   " << run.labels << ": " << run.rows << " rows, " << run.scored << " scored, "
        << run.unreadable.size() << " unreadable, " << run.failed.size() << " refused\n";
    // The tried count adds scored, unreadable and refused rows: 40 scored, 2 unreadable and 1
    // refused of 100 rows prints "after 43 of 100 rows".
    if (!run.ended_early.empty())
        out << "ENDED EARLY after " << run.scored + run.unreadable.size() + run.failed.size() << " of " << run.rows
            << " rows: " << run.ended_early << "\n";
    if (!run.contract.clean()) out << "BROKEN ANSWERS: " << run.contract.summary() << "\n";
    out << "\n";
    // These widths match the ones used for each attribute row below, so the columns line up.
    out << std::left << std::setw(18) << "attribute" << std::right << std::setw(9) << "labelled" << std::setw(16)
        << "accuracy" << std::setw(10) << "coverage" << std::setw(14) << "acc(covered)" << std::setw(13)
        << "score right" << std::setw(13) << "score wrong" << "\n";
    for (const AttributeFigures& a : run.attributes) {
        const AttributeTally& t = a.tally;
        // A position the library never determines has only its default
        // answers to show: their accuracy says nothing of the library.
        const std::string accuracy = t.labelled() > 0 && t.covered() == 0 ? "not determined" : figure(t.accuracy());
        out << std::left << std::setw(18) << attribute_name(a.position) << std::right << std::setw(9) << t.labelled()
            << std::setw(16) << accuracy << std::setw(10) << figure(t.coverage()) << std::setw(14)
            << figure(t.accuracy_covered()) << std::setw(13) << figure(t.mean_score_right()) << std::setw(13)
            << figure(t.mean_score_wrong());
        // Out-of-range answers and scores are noted after the row rather than silently dropped
        // from it.
        if (t.invalid() > 0) out << "  (" << t.invalid() << " answers out of range)";
        if (t.invalid_scores() > 0) out << "  (" << t.invalid_scores() << " scores outside 0..1, not in the means)";
        out << "\n";
    }
    for (const AttributeFigures& a : run.attributes) {
        const AttributeTally& t = a.tally;
        out << "\n" << attribute_name(a.position) << ": rows are the labelled class, columns the answer\n";
        // Each column is as wide as its class name but at least 4, and the label column as wide as
        // the longest name: "no glasses" and "glasses" give widths 10 and 7 and a label column of
        // 10.
        std::vector<size_t> width(t.classes());
        size_t first = 0;
        for (int k = 0; k < t.classes(); ++k) {
            width[k] = std::max<size_t>(class_name(a.position, k).size(), 4);
            first = std::max(first, class_name(a.position, k).size());
        }
        // The two extra spaces match the two-space indent that starts each matrix row below.
        out << std::string(first + 2, ' ');
        for (int k = 0; k < t.classes(); ++k) out << "  " << std::setw(static_cast<int>(width[k])) << class_name(a.position, k);
        out << "\n";
        for (int truth = 0; truth < t.classes(); ++truth) {
            out << "  " << std::left << std::setw(static_cast<int>(first)) << class_name(a.position, truth) << std::right;
            for (int k = 0; k < t.classes(); ++k) out << "  " << std::setw(static_cast<int>(width[k])) << t.confusion()[truth][k];
            out << "\n";
        }
    }
    // reid is set only when the labels have an identity column, so the whole section is left out
    // otherwise.
    if (run.reid) {
        const ReidFigures& r = *run.reid;
        out << "\nre-identification (cosine similarity of feature vectors)\n";
        out << "  queries " << r.queries << "  gallery " << r.gallery << "  rank-1 " << figure(r.rank1) << "  rank-5 "
            << figure(r.rank5) << "  mAP " << figure(r.map);
        if (r.unusable > 0) out << "  (" << r.unusable << " images with a zero or non-finite feature)";
        if (r.queries == 0) out << "  (no identity has two images)";
        out << "\n";
    }
}

nlohmann::ordered_json accuracy_json(const AccuracyRun& run)
{
    nlohmann::ordered_json j;
    j["labels"] = run.labels;
    j["rows"] = run.rows;
    j["scored"] = run.scored;
    j["unreadable"] = run.unreadable;
    j["refused"] = run.failed;
    // ended_early is null when every row was tried, rather than an empty string.
    j["ended_early"] = run.ended_early.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(run.ended_early);
    j["attributes"] = nlohmann::ordered_json::array();
    for (const AttributeFigures& a : run.attributes) {
        const AttributeTally& t = a.tally;
        nlohmann::ordered_json classes = nlohmann::ordered_json::array();
        for (int k = 0; k < t.classes(); ++k) classes.push_back(class_name(a.position, k));
        j["attributes"].push_back({
            {"name", attribute_name(a.position)},
            {"position", a.position},
            {"classes", classes},
            {"labelled", t.labelled()},
            {"correct", t.correct()},
            {"covered", t.covered()},
            {"correct_covered", t.correct_covered()},
            {"invalid", t.invalid()},
            {"invalid_scores", t.invalid_scores()},
            {"accuracy", value(t.accuracy())},
            {"coverage", value(t.coverage())},
            {"accuracy_covered", value(t.accuracy_covered())},
            {"mean_score_right", value(t.mean_score_right())},
            {"mean_score_wrong", value(t.mean_score_wrong())},
            {"confusion", t.confusion()},
        });
    }
    j["broken_answers"] = qvx::driver::broken_answers_json(run.contract);
    if (run.reid) {
        const ReidFigures& r = *run.reid;
        j["reid"] = {{"queries", r.queries},         {"gallery", r.gallery},    {"unusable_features", r.unusable},
                     {"rank1", value(r.rank1)}, {"rank5", value(r.rank5)}, {"map", value(r.map)}};
    } else {
        // An explicit null keeps the key present when the labels have no identity column.
        j["reid"] = nullptr;
    }
    return j;
}

}  // namespace qvx_eval
