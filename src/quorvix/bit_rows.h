// 3 x 3 erosion and dilation, and growth of a region, on bit-set images:
// the rows of the working copy as 64-bit words (bit x of word y), so that a
// step costs a few shifts per row (skin.cpp, pattern.cpp). All work on box
// b's rows and columns only: other rows are not written, and nothing grows
// beyond the box.
#ifndef QUORVIX_BIT_ROWS_H
#define QUORVIX_BIT_ROWS_H

#include <cstdint>

#include "workspace.h"

namespace qvx {

// What erosion takes to lie beyond the box: Unset wears a region from the
// box's sides; Set leaves a region that reaches a side unworn there (it may
// go on beyond).
enum class Beyond { Unset, Set };

inline void erode_rows(const uint64_t* in, uint64_t* out, const Box& b, Beyond beyond)
{
    const bool set = beyond == Beyond::Set;
    const uint64_t inside = columns(b.x0, b.x1);
    const uint64_t pad = set ? ~inside : 0;         // columns beyond the box
    const uint64_t off = set ? ~uint64_t(0) : 0;    // rows beyond it
    const uint64_t first = set ? 1 : 0, last = set ? uint64_t(1) << 63 : 0;  // beyond the image's sides
    for (int y = b.y0; y < b.y1; ++y) {
        const uint64_t up = y > b.y0 ? in[y - 1] : off, down = y + 1 < b.y1 ? in[y + 1] : off;
        const uint64_t r = (in[y] & up & down & inside) | pad;
        out[y] = r & ((r << 1) | first) & ((r >> 1) | last) & inside;
    }
}

inline void dilate_rows(const uint64_t* in, uint64_t* out, const Box& b)
{
    const uint64_t inside = columns(b.x0, b.x1);
    for (int y = b.y0; y < b.y1; ++y) {
        const uint64_t r = in[y] | (y > b.y0 ? in[y - 1] : 0) | (y + 1 < b.y1 ? in[y + 1] : 0);
        out[y] = (r | (r << 1) | (r >> 1)) & inside;
    }
}

// Grows region (its rows within box b) into the 8-connected pixels of
// within, until it stops growing: the parts of within that region touches.
// One 3 x 3 dilation first (so that a region reaching beyond within grows
// from all of it); then, in place, each row takes the pixels of within next
// to its neighbours' and its own and spreads along its own runs, sweeping
// down and up the box until a sweep changes nothing. The same region as
// dilating the whole box until it stops, in a few sweeps instead of one
// dilation per pixel of distance.
inline void grow_within(uint64_t* region, const uint64_t* within, const Box& b)
{
    uint64_t grown[kWorkH];
    dilate_rows(region, grown, b);
    for (int y = b.y0; y < b.y1; ++y) region[y] = grown[y] & within[y];
    const uint64_t inside = columns(b.x0, b.x1);
    auto grow_row = [&](int y) {
        const uint64_t w = within[y] & inside;
        uint64_t r = region[y] | (y > b.y0 ? region[y - 1] : 0) | (y + 1 < b.y1 ? region[y + 1] : 0);
        for (uint64_t before = ~r; r != before;) {
            before = r;
            r = (r | (r << 1) | (r >> 1)) & w;
        }
        const bool changed = r != region[y];
        region[y] = r;
        return changed;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (int y = b.y0; y < b.y1; ++y) changed |= grow_row(y);
        for (int y = b.y1 - 1; y >= b.y0; --y) changed |= grow_row(y);
    }
}

}  // namespace qvx

#endif  // QUORVIX_BIT_ROWS_H
