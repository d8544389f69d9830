// Fuzz target: qvx_batch and qvx_process on image records built from the
// input, each output checked against the result contract.
//
// Input layout (every byte string is a valid input; missing bytes read as 0):
//   byte 0       count given to qvx_batch: (b % 12) - 1, so -1 .. 10 against
//                a handle of max_batch 8
//   byte 1       faults of the call itself: bit 0 null handle, bit 1 null
//                image array, bit 2 null result array (each only when the
//                byte's bits 3..7 are all set, so that most runs are calls
//                that go through)
//   4 bytes per record, for 8 records:
//     kind       b % 8: 0..4 a good record, 5 null data, 6 bad size,
//                7 bad channel count
//     w, h       1 + b % 64 (for a bad size, b picks one of kBadSizes)
//     c          kChannels[b % 3] (for bad channels, one of kBadChannels)
//   the rest     pixel bytes, read cyclically from a per-record offset; each
//                good record's buffer holds exactly w * h * c bytes
//
// Checks: refused calls write nothing and return a status the header names
// for them; an accepted call returns the status of its first bad record,
// gives bad records the empty result and good ones a result within the
// contract that equals what qvx_process gives for the same record alone;
// results beyond count are never written.
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quorvix.h"
#include "result_contract.h"

namespace {

using qvx_fuzz::require;

const int kMaxBatch = 8;
const int kRecords = kMaxBatch;
const int kGuardSlots = 2;  // results past max_batch, which no call may reach

const int kChannels[3] = {1, 3, 4};
const int kBadChannels[6] = {0, 2, 5, -1, 255, INT_MAX};
// w, h pairs that are refused: zero or negative, or more than 2^40 bytes.
const int kBadSizes[6][2] = {{0, 1}, {1, 0}, {-1, 5}, {5, INT_MIN}, {INT_MAX, INT_MAX}, {1 << 20, 1 << 21}};

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t next() { return pos < size ? data[pos++] : 0; }
};

struct Record {
    zt_img img;
    int status = QVX_OK;  // what the library must say about it
    std::vector<uint8_t> pixels;
};

uint8_t stand_in[16];  // what bad records point at; the library must not need more

Record make_record(Reader& in, const uint8_t* pool, size_t pool_size, int index)
{
    Record r;
    const int kind = in.next() % 8;
    const uint8_t wb = in.next(), hb = in.next(), cb = in.next();
    int w = 1 + wb % 64, h = 1 + hb % 64, c = kChannels[cb % 3];
    uint8_t* data = nullptr;
    if (kind == 5) {
        r.status = QVX_ERR_IMAGE_DATA;
    } else if (kind == 6) {
        w = kBadSizes[wb % 6][0];
        h = kBadSizes[wb % 6][1];
        data = stand_in;
        r.status = QVX_ERR_IMAGE_SIZE;
    } else if (kind == 7) {
        c = kBadChannels[cb % 6];
        data = stand_in;
        r.status = QVX_ERR_IMAGE_CHANNELS;
    } else {
        r.pixels.resize(static_cast<size_t>(w) * h * c);
        for (size_t i = 0; i < r.pixels.size(); ++i)
            r.pixels[i] = pool_size == 0 ? 0 : pool[(i + static_cast<size_t>(index) * 131) % pool_size];
        data = r.pixels.data();
    }
    r.img.set_data(w, h, c, data);
    return r;
}

void check_process(void* handle, const Record& r, qvx_analysis_result& alone)
{
    qvx_fuzz::fill_guard(&alone, 1);
    const int status = qvx_process(handle, r.img, &alone);
    require(status == r.status, "qvx_process status", status);
    if (status == QVX_OK)
        qvx_fuzz::check_filled(alone);
    else
        qvx_fuzz::check_empty(alone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    void* handle = qvx_fuzz::shared_handle(kMaxBatch);
    Reader in{data, size};
    const int count = in.next() % 12 - 1;
    const uint8_t faults = in.next();
    const bool call_faults = (faults & 0xF8) == 0xF8;
    const bool null_handle = call_faults && (faults & 1);
    const bool null_imgs = call_faults && (faults & 2);
    const bool null_results = call_faults && (faults & 4);

    const size_t header = 2 + 4 * kRecords;
    const uint8_t* pool = size > header ? data + header : nullptr;
    const size_t pool_size = size > header ? size - header : 0;
    std::vector<Record> records;
    records.reserve(kRecords);
    for (int k = 0; k < kRecords; ++k) records.push_back(make_record(in, pool, pool_size, k));
    zt_img imgs[kRecords];
    for (int k = 0; k < kRecords; ++k) imgs[k] = records[k].img;

    qvx_analysis_result results[kMaxBatch + kGuardSlots];
    qvx_fuzz::fill_guard(results, kMaxBatch + kGuardSlots);
    const int status = qvx_batch(null_handle ? nullptr : handle, null_imgs ? nullptr : imgs, count,
                                 null_results ? nullptr : results);

    const bool bad_count = count < 1 || count > kMaxBatch;
    if (null_handle || null_imgs || null_results || bad_count) {
        // Refused: any of the statuses that apply, and nothing written.
        const bool named = (null_handle && status == QVX_ERR_NULL_HANDLE) ||
                           ((null_imgs || null_results) && status == QVX_ERR_NULL_ARRAY) ||
                           (bad_count && status == QVX_ERR_COUNT);
        require(named, "refused qvx_batch status", status);
        for (int k = 0; k < kMaxBatch + kGuardSlots; ++k) require(qvx_fuzz::untouched(results[k]), "refused call wrote result", k);
        return 0;
    }

    int first = QVX_OK;
    for (int k = 0; k < count && first == QVX_OK; ++k) first = records[k].status;
    require(status == first, "qvx_batch status", status);
    for (int k = count; k < kMaxBatch + kGuardSlots; ++k) require(qvx_fuzz::untouched(results[k]), "result beyond count written", k);

    for (int k = 0; k < count; ++k) {
        qvx_analysis_result alone;
        check_process(handle, records[k], alone);
        if (records[k].status == QVX_OK)
            qvx_fuzz::check_filled(results[k]);
        else
            qvx_fuzz::check_empty(results[k]);
        require(std::memcmp(&alone, &results[k], sizeof(alone)) == 0, "batch result differs from qvx_process", k);
    }

    // qvx_process's own refusals write nothing.
    qvx_analysis_result guard;
    qvx_fuzz::fill_guard(&guard, 1);
    require(qvx_process(nullptr, records[0].img, &guard) == QVX_ERR_NULL_HANDLE, "qvx_process on a null handle");
    require(qvx_fuzz::untouched(guard), "qvx_process on a null handle wrote its result");
    require(qvx_process(handle, records[0].img, nullptr) == QVX_ERR_NULL_ARRAY, "qvx_process with a null result");
    return 0;
}
