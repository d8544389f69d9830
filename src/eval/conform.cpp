/*
 * Runs conformance checks against a library's qvx_ calls, reached through the Calls table in
 * CheckInput. Each check opens one or more Handles with harness_param, feeds committed and
 * generated images, and compares the raw result bytes. Results are compared against repeated
 * calls, other handles, qvx_batch against qvx_process, or a fill pattern. ResultArray fills
 * results with kFill and adds guard bytes, so both unwritten fields and writes past the end show
 * up. conformance_checks lists every check with its name, description, a flag and its function,
 * and find_check looks one up by name.
 */
#include "conform.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "classes.h"
#include "result_diff.h"
#include "results.h"

namespace qvx_eval {
namespace {

// Used to split a byte offset into a result index and an offset within one result.
const size_t kResultBytes = sizeof(qvx_analysis_result);
const uint8_t kFill = 0xFF;   // results before a call: index -1, NaN scores and features

CheckResult pass(std::string detail) { return {Outcome::pass, std::move(detail)}; }
CheckResult fail(std::string detail) { return {Outcome::fail, std::move(detail)}; }

// A handle with the harness's settings, released on scope exit.
struct Handle {
    const Calls& calls;
    void* h = nullptr;
    // h is declared before status, so it is already null when init writes through &h in the
    // constructor.
    int status;
    explicit Handle(const Calls& c) : calls(c), status(c.init(&h, harness_param())) {}
    // Release runs only after a successful init that gave a non-null handle. Copying is deleted,
    // so no handle is released twice.
    ~Handle() { if (status == 0 && h != nullptr) calls.release(&h); }
    bool ok() const { return status == 0 && h != nullptr; }
    std::string why() const
    {
        return status != 0 ? "qvx_init returned " + std::to_string(status) : "qvx_init returned 0 but left the handle null";
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// count results filled with kFill, with guard bytes behind them, so that a
// library writing past the end hits the guard and not the tool's memory.
class ResultArray {
public:
    explicit ResultArray(size_t count) : v_(count)
    {
        // Every result starts as kFill bytes before any call, so a field the library never writes
        // keeps that pattern.
        std::memset(static_cast<void*>(v_.data()), kFill, v_.bytes());
    }
    qvx_analysis_result* data() { return v_.data(); }
    const qvx_analysis_result* data() const { return v_.data(); }
    qvx_analysis_result& operator[](size_t k) { return v_[k]; }
    const qvx_analysis_result& operator[](size_t k) const { return v_[k]; }
    size_t size() const { return v_.size(); }
    size_t bytes() const { return v_.bytes(); }
    // Offset of the first guard byte that changed, counted from the end of
    // the count results, or -1.
    long guard_written() const { return v_.overrun(); }

private:
    qvx::driver::GuardedResults v_;
};

// Names the field at byte offset off of a results array: "results[2].feature[7]".
std::string field_at(size_t off, bool array = true)
{
    // An offset of 2 * kResultBytes + 5 gives "results[2]." followed by the name of the field at
    // byte 5.
    const std::string field = qvx::driver::result_field(off % kResultBytes);
    return array ? "results[" + std::to_string(off / kResultBytes) + "]." + field : field;
}

using qvx::driver::first_difference;

using qvx::driver::contract_violation;

std::vector<Pixels> all_images(const CheckInput& in)
{
    std::vector<Pixels> v = in.committed;
    for (Pixels& p : generated_images()) v.push_back(std::move(p));
    return v;
}

// A mix of committed and generated images of different sizes and channel
// counts, small enough to run many times.
std::vector<Pixels> mixed_images(const CheckInput& in)
{
    std::vector<Pixels> v;
    // Up to three committed images plus five generated ones, so the list is never empty;
    // batch_of's modulo depends on that.
    for (size_t k = 0; k < in.committed.size() && k < 3; ++k) v.push_back(in.committed[k]);
    v.push_back(generated_image(1, 1, 1));
    v.push_back(generated_image(64, 128, 3));
    v.push_back(generated_image(17, 31, 4));
    v.push_back(generated_image(333, 101, 1));
    v.push_back(generated_image(640, 480, 3));
    return v;
}

std::vector<zt_img> records(std::vector<Pixels>& images)
{
    std::vector<zt_img> r;
    for (Pixels& p : images) r.push_back(p.record());
    return r;
}

// count records taken round-robin from images.
std::vector<zt_img> batch_of(std::vector<Pixels>& images, int count)
{
    std::vector<zt_img> all = records(images), r;
    // With 8 images and count 20, the records are images 0 to 7, then 0 to 7 again, then 0 to 3.
    for (int k = 0; k < count; ++k) r.push_back(all[k % all.size()]);
    return r;
}

std::string name_of(const zt_img& img)
{
    return std::to_string(img.w_) + "x" + std::to_string(img.h_) + "x" + std::to_string(img.c_);
}

// The result of qvx_process for p, with the status in *status.
qvx_analysis_result process_one(const Calls& calls, void* h, zt_img img, int* status = nullptr)
{
    // A fresh single result is used for each call, so a field left unwritten keeps the kFill
    // pattern.
    ResultArray r(1);
    const int st = calls.process(h, img, r.data());
    if (status != nullptr) *status = st;
    return r[0];
}

// ---- The checks --------------------------------------------------------------

CheckResult check_version(const CheckInput& in)
{
    const char* first = in.calls.get_version();
    if (first == nullptr) return fail("qvx_get_version returned null");
    const std::string text = first;
    const auto same = [&](const char* when) -> std::string {
        const char* again = in.calls.get_version();
        if (again == nullptr) return std::string("returned null ") + when;
        if (text != again) return std::string("changed ") + when + ": \"" + printable(again) + "\"";
        // Also catches the library changing the text behind the pointer it first returned.
        if (text != first) return std::string("the first text changed ") + when;
        return "";
    };
    std::string bad = same("on the second call");
    // The block scope releases the handle before the third call, which tests the version text
    // after qvx_release.
    if (bad.empty()) {
        Handle h(in.calls);
        bad = same("after qvx_init");
    }
    if (bad.empty()) bad = same("after qvx_release");
    if (!bad.empty()) return fail("\"" + printable(text) + "\" " + bad);
    return pass("\"" + printable(text) + "\" on every call");
}

CheckResult check_init(const CheckInput& in)
{
    Handle h(in.calls);
    // These numbers must stay in step with harness_param.
    if (!h.ok()) return fail(h.why() + " for mode 10, gpuid 0, engine 201, max_batch 20, \"QVX\"");
    return pass("mode 10, gpuid 0, engine 201, max_batch 20, serialize_file \"QVX\"");
}

CheckResult check_result_contract(const CheckInput& in)
{
    Handle h(in.calls);
    if (!h.ok()) return fail(h.why());
    // Stops at the first refused image or the first broken result.
    std::vector<Pixels> images = all_images(in);
    for (Pixels& p : images) {
        int st = 0;
        const qvx_analysis_result r = process_one(in.calls, h.h, p.record(), &st);
        if (st != 0) return fail("qvx_process returned " + std::to_string(st) + " on " + p.name);
        const std::string bad = contract_violation(r);
        if (!bad.empty()) return fail(p.name + ": " + bad);
    }
    return pass(std::to_string(images.size()) + " images (" + std::to_string(in.committed.size()) +
                " committed; 1x1 .. 1920x1080 with 1, 3 and 4 channels)");
}

CheckResult check_determinism(const CheckInput& in)
{
    std::vector<Pixels> images = mixed_images(in);
    std::vector<qvx_analysis_result> first;
    // Compares single results, so the field is named without an array index.
    const auto compare = [&](size_t k, const qvx_analysis_result& again, const char* how) -> std::string {
        const long off = first_difference(&first[k], &again, kResultBytes);
        if (off < 0) return "";
        return images[k].name + ": " + how + " differs at " + field_at(static_cast<size_t>(off), false);
    };
    {
        Handle h(in.calls);
        if (!h.ok()) return fail(h.why());
        for (size_t k = 0; k < images.size(); ++k) {
            int st = 0;
            first.push_back(process_one(in.calls, h.h, images[k].record(), &st));
            if (st != 0) return fail("qvx_process returned " + std::to_string(st) + " on " + images[k].name);
        }
        for (size_t k = 0; k < images.size(); ++k) {
            Pixels copy = images[k];  // the same pixels at another address
            std::string bad = compare(k, process_one(in.calls, h.h, images[k].record()), "a second call");
            if (bad.empty()) {
                // Processing a different image in between would expose state carried from one call
                // into the next.
                process_one(in.calls, h.h, images[(k + 1) % images.size()].record());
                bad = compare(k, process_one(in.calls, h.h, images[k].record()), "a call after another image");
            }
            if (bad.empty()) bad = compare(k, process_one(in.calls, h.h, copy.record()), "a copy of the pixels in another buffer");
            if (!bad.empty()) return fail(bad);
        }
    }
    Handle h2(in.calls);
    if (!h2.ok()) return fail("a second handle: " + h2.why());
    for (size_t k = 0; k < images.size(); ++k) {
        const std::string bad = compare(k, process_one(in.calls, h2.h, images[k].record()), "a new handle");
        if (!bad.empty()) return fail(bad);
    }
    return pass(std::to_string(images.size()) + " images: same bytes on repeat, after another image, from a copy, on a new handle");
}

// Results of qvx_process for each record, one by one; false when one is refused.
bool process_each(const Calls& calls, void* h, const std::vector<zt_img>& imgs, std::vector<qvx_analysis_result>& out)
{
    // When a call is refused, out still holds the results up to and including the refused one.
    out.clear();
    for (const zt_img& img : imgs) {
        int st = 0;
        out.push_back(process_one(calls, h, img, &st));
        if (st != 0) return false;
    }
    return true;
}

// The index of the first result where got differs from want, and a
// description of the field, or -1.
long differing_result(const std::vector<qvx_analysis_result>& want, const qvx_analysis_result* got, std::string& field)
{
    // An offset of 3 * kResultBytes + 8 gives result 3 and the field at byte 8.
    const long off = first_difference(want.data(), got, want.size() * kResultBytes);
    if (off < 0) return -1;
    field = field_at(static_cast<size_t>(off) % kResultBytes, false);
    return off / static_cast<long>(kResultBytes);
}

CheckResult check_batch_equals_process(const CheckInput& in)
{
    Handle h(in.calls);
    if (!h.ok()) return fail(h.why());
    std::vector<Pixels> images = mixed_images(in);
    // one holds the last image of mixed_images, the 640x480 image with 3 channels.
    std::vector<Pixels> one(1, images.back());
    struct Case {
        const char* what;
        std::vector<zt_img> imgs;
    };
    std::vector<Case> cases = {
        {"mixed sizes at max_batch 20", batch_of(images, kHarnessMaxBatch)},
        {"mixed sizes, count 5", batch_of(images, 5)},
        {"one image, count 1", batch_of(one, 1)},
        {"the same image 7 times", batch_of(one, 7)},
    };
    for (Case& c : cases) {
        std::vector<qvx_analysis_result> want;
        ResultArray got(c.imgs.size());
        // The expected answers come from the same handle, before the batch call.
        if (!process_each(in.calls, h.h, c.imgs, want)) return fail(std::string(c.what) + ": qvx_process refused an image");
        const int st = in.calls.batch(h.h, c.imgs.data(), static_cast<int>(c.imgs.size()), got.data());
        if (st != 0) return fail(std::string(c.what) + ": qvx_batch returned " + std::to_string(st));
        std::string field;
        const long k = differing_result(want, got.data(), field);
        if (k >= 0)
            return fail(std::string(c.what) + ": results[" + std::to_string(k) + "]." + field + " (" +
                        name_of(c.imgs[static_cast<size_t>(k)]) + ") differs from qvx_process");
    }
    return pass("4 batches (mixed sizes at count 20 and 5, count 1, one image 7 times) equal qvx_process");
}

CheckResult check_no_overrun(const CheckInput& in)
{
    Handle h(in.calls);
    if (!h.ok()) return fail(h.why());
    std::vector<Pixels> images = mixed_images(in);
    // Return statuses are ignored here; only the guard bytes matter.
    for (int count : {1, 5, kHarnessMaxBatch, 0}) {
        // count 0 stands for one qvx_process call.
        const size_t n = count == 0 ? 1 : static_cast<size_t>(count);
        ResultArray r(n);
        std::vector<zt_img> imgs = batch_of(images, static_cast<int>(n));
        if (count == 0)
            in.calls.process(h.h, imgs[0], r.data());
        else
            in.calls.batch(h.h, imgs.data(), count, r.data());
        const long off = r.guard_written();
        if (off >= 0) {
            const std::string call = count == 0 ? "qvx_process" : "qvx_batch with count " + std::to_string(count);
            // The overrun is named as if the array went on past its end, which points to a result
            // index beyond the last one.
            return fail(call + " wrote " + std::to_string(off) + " bytes past the last result (into " +
                        field_at(r.bytes() + static_cast<size_t>(off)) + ")");
        }
    }
    return pass("no byte written past the result of qvx_process, nor past count 1, 5, 20 of qvx_batch");
}

CheckResult check_input_untouched(const CheckInput& in)
{
    Handle h(in.calls);
    if (!h.ok()) return fail(h.why());
    std::vector<Pixels> images = mixed_images(in);
    // Snapshots of the pixels and of the records are taken before any call, for comparison
    // afterwards.
    const std::vector<Pixels> before = images;
    std::vector<zt_img> imgs = records(images);
    const std::vector<zt_img> records_before = imgs;
    ResultArray r(imgs.size());
    for (size_t k = 0; k < imgs.size(); ++k) in.calls.process(h.h, imgs[k], &r[k]);
    const auto changed = [&](const char* call) -> std::string {
        for (size_t k = 0; k < images.size(); ++k) {
            const long off = first_difference(images[k].bytes.data(), before[k].bytes.data(), images[k].bytes.size());
            if (off >= 0) return std::string(call) + " changed pixel byte " + std::to_string(off) + " of " + images[k].name;
        }
        return "";
    };
    // Pixels are checked after the qvx_process calls, then again after qvx_batch.
    std::string bad = changed("qvx_process");
    if (bad.empty()) {
        in.calls.batch(h.h, imgs.data(), static_cast<int>(imgs.size()), r.data());
        bad = changed("qvx_batch");
        // The records are checked after qvx_batch, which receives a pointer to the record array.
        for (size_t k = 0; bad.empty() && k < imgs.size(); ++k) {
            const zt_img &now = imgs[k], &was = records_before[k];  // fields only: the padding is never set
            if (now.data_ != was.data_ || now.w_ != was.w_ || now.h_ != was.h_ || now.c_ != was.c_)
                bad = "qvx_batch changed image record " + std::to_string(k) + " it was given";
        }
    }
    if (!bad.empty()) return fail(bad);
    return pass(std::to_string(images.size()) + " images: pixels and records unchanged by qvx_process and qvx_batch");
}

// The answers of one handle to a fixed sequence: each image alone, then all
// in one batch. Empty when a call was refused.
std::vector<qvx_analysis_result> answer_sequence(const Calls& calls, void* h, std::vector<zt_img>& imgs)
{
    // For n images, the result holds 2n entries: n from qvx_process followed by n from qvx_batch.
    std::vector<qvx_analysis_result> out;
    ResultArray batch(imgs.size());
    if (!process_each(calls, h, imgs, out)) return {};
    if (calls.batch(h, imgs.data(), static_cast<int>(imgs.size()), batch.data()) != 0) return {};
    out.insert(out.end(), batch.data(), batch.data() + batch.size());
    return out;
}

CheckResult check_two_threads(const CheckInput& in)
{
    std::vector<Pixels> images = mixed_images(in);
    std::vector<zt_img> imgs = records(images);
    std::vector<qvx_analysis_result> want;
    {
        Handle h(in.calls);
        if (!h.ok()) return fail(h.why());
        want = answer_sequence(in.calls, h.h, imgs);
        if (want.empty()) return fail("one handle: a call was refused");
    }
    // Both handles are opened before the threads start. The reference handle above has already
    // been released.
    Handle h1(in.calls), h2(in.calls);
    if (!h1.ok() || !h2.ok()) return fail("two handles: " + (h1.ok() ? h2 : h1).why());
    const int rounds = 3;
    std::atomic<int> ready{0};
    std::string bad[2];
    const auto work = [&](int t, void* h) {
        // Each thread waits until both have arrived, so the two sequences run at the same time.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        // Each thread writes only its own bad slot, and the slots are read only after both threads
        // have joined.
        for (int round = 0; round < rounds && bad[t].empty(); ++round) {
            const std::vector<qvx_analysis_result> got = answer_sequence(in.calls, h, imgs);
            if (got.empty()) {
                bad[t] = "a call was refused";
                break;
            }
            std::string field;
            const long k = differing_result(want, got.data(), field);
            if (k >= 0) {
                const size_t i = static_cast<size_t>(k);
                // Index i below imgs.size() is a qvx_process answer, and anything above is a
                // qvx_batch answer; i % imgs.size() recovers the image.
                bad[t] = "round " + std::to_string(round + 1) + ": " + (i < imgs.size() ? "qvx_process" : "qvx_batch") +
                         " gave a different " + field + " for " + name_of(imgs[i % imgs.size()]) + " than one handle alone";
            }
        }
    };
    std::thread a(work, 0, h1.h), b(work, 1, h2.h);
    a.join();
    b.join();
    for (int t = 0; t < 2; ++t)
        if (!bad[t].empty()) return fail("thread " + std::to_string(t + 1) + ", " + bad[t]);
    return pass("two handles on two threads, " + std::to_string(rounds) + " rounds each, answer as one handle alone");
}

CheckResult check_refused_calls(const CheckInput& in)
{
    Handle h(in.calls);
    if (!h.ok()) return fail(h.why());
    std::vector<Pixels> images = mixed_images(in);
    // Twenty-one records are prepared so that the count-21 case points at that many valid records.
    std::vector<zt_img> imgs = batch_of(images, kHarnessMaxBatch + 1);
    struct Case {
        const char* what;
        bool process;
        void* handle;
        zt_img* imgs;
        int count;
        bool results;
    };
    const Case cases[] = {
        {"qvx_process with a null handle", true, nullptr, imgs.data(), 1, true},
        {"qvx_process with a null result", true, h.h, imgs.data(), 1, false},
        {"qvx_batch with a null handle", false, nullptr, imgs.data(), 1, true},
        {"qvx_batch with null images", false, h.h, nullptr, 1, true},
        {"qvx_batch with null results", false, h.h, imgs.data(), 1, false},
        {"qvx_batch with count 0", false, h.h, imgs.data(), 0, true},
        {"qvx_batch with count -1", false, h.h, imgs.data(), -1, true},
        {"qvx_batch with count 21 (max_batch 20)", false, h.h, imgs.data(), kHarnessMaxBatch + 1, true},
    };
    // clean is never handed to the library, so it serves as the picture of "nothing written".
    const ResultArray clean(imgs.size());
    for (const Case& c : cases) {
        ResultArray r(imgs.size());
        qvx_analysis_result* out = c.results ? r.data() : nullptr;
        const int st = c.process ? in.calls.process(c.handle, imgs[0], out) : in.calls.batch(c.handle, c.imgs, c.count, out);
        // A status of zero fails the check, and so does any positive status.
        if (st >= 0) return fail(std::string(c.what) + " returned " + std::to_string(st) + ", not a negative status");
        // Both the results and the guard must be unchanged. In the null-results cases, r is never
        // handed over at all.
        const long off = first_difference(r.data(), clean.data(), r.bytes());
        if (off >= 0 || r.guard_written() >= 0)
            return fail(std::string(c.what) + " returned " + std::to_string(st) + " but wrote " +
                        (off >= 0 ? field_at(static_cast<size_t>(off)) : std::string("past the results")));
    }
    return pass("8 refused calls (null handle, null arrays, count 0, -1, 21) returned negative and wrote nothing");
}

CheckResult check_release_null(const CheckInput& in)
{
    // The first call passes a null pointer to the handle. The second passes a pointer to a handle
    // that is already null.
    in.calls.release(nullptr);
    void* h = nullptr;
    in.calls.release(&h);
    if (h != nullptr) return fail("qvx_release of a null handle left a non-null handle");
    return pass("qvx_release(NULL) and of a null handle returned quietly");
}

}  // namespace

const char* outcome_name(Outcome o)
{
    // Outcome::fail falls through to the shared return, which also covers any value outside the
    // listed enumerators.
    switch (o) {
    case Outcome::pass: return "pass";
    case Outcome::skip: return "skip";
    case Outcome::fail: break;
    }
    return "fail";
}

const std::vector<Check>& conformance_checks()
{
    // Built once, on the first call, and returned by reference to this function-local static.
    static const std::vector<Check> checks = {
        {"version", "the version text is non-null and stays the same", false, check_version},
        {"init", "qvx_init succeeds with the harness's settings", false, check_init},
        {"result_contract", "indices in range, scores in 0..1, features finite, on committed and generated images", true,
         check_result_contract},
        {"determinism", "the same pixels give the same result bytes", true, check_determinism},
        {"batch_equals_process", "qvx_batch equals qvx_process image by image", true, check_batch_equals_process},
        {"no_overrun", "nothing is written past the count results", true, check_no_overrun},
        {"input_untouched", "input pixels and image records are left unchanged", true, check_input_untouched},
        {"two_threads", "two handles on two threads answer as one handle", true, check_two_threads},
        {"refused_calls", "refused calls return a negative status and write nothing", true, check_refused_calls},
        {"release_null", "qvx_release of null does nothing", false, check_release_null},
    };
    return checks;
}

const Check* find_check(const std::string& name)
{
    // Linear search; returns null when no check has that name.
    for (const Check& c : conformance_checks())
        if (name == c.name) return &c;
    return nullptr;
}

qvx_param harness_param()
{
    // static keeps the writable name valid after the function returns, because serialize_file
    // keeps a pointer to it.
    static char name[] = "QVX";
    qvx_param p;
    p.mode = 10;
    p.gpuid = 0;
    p.engine = 201;
    p.max_batch = kHarnessMaxBatch;
    p.serialize_file = name;
    return p;
}

}  // namespace qvx_eval
