// 3 x 3 erosion and dilation, and growth of a region, on bit-set images:
// the rows of the working copy as 64-bit words (bit x of word y), so that a
// step costs a few shifts per row (skin.cpp, pattern.cpp; person_mask.cpp's
// block rows). All work on box b's rows and columns only: other rows are not
// written, and nothing grows beyond the box.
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

// Grows region (its rows y0 .. y1 - 1, within's pixels only) into within,
// in place, until it stops: each row takes the pixels of within next to its
// neighbour rows' (diagonally too when diagonal, else only straight above
// and below) and spreads along its own runs, sweeping down and up the rows
// until a sweep changes nothing. A region crosses the rows in a few sweeps,
// where a dilation of all rows at a time takes one step per pixel of
// distance (pattern.cpp's regions, person_mask.cpp's outside of the person).
template <class Row>
inline void sweep_within(Row* region, const Row* within, int y0, int y1, bool diagonal)
{
    auto grow_row = [&](int y) {
        const Row w = within[y];
        const Row next = (y > y0 ? region[y - 1] : Row(0)) | (y + 1 < y1 ? region[y + 1] : Row(0));
        Row r = region[y] | (diagonal ? next : next & w);
        for (Row before = ~r; r != before;) {
            before = r;
            r = (r | (r << 1) | (r >> 1)) & w;
        }
        const bool changed = r != region[y];
        region[y] = r;
        return changed;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (int y = y0; y < y1; ++y) changed |= grow_row(y);
        for (int y = y1 - 1; y >= y0; --y) changed |= grow_row(y);
    }
}

// Grows region (its rows within box b) into the 8-connected pixels of
// within, until it stops growing: the parts of within that region touches.
// One 3 x 3 dilation first (so that a region reaching beyond within grows
// from all of it), then sweep_within: the same region as dilating the whole
// box until it stops.
inline void grow_within(uint64_t* region, const uint64_t* within, const Box& b)
{
    uint64_t grown[kWorkH], inside_within[kWorkH];
    dilate_rows(region, grown, b);
    const uint64_t inside = columns(b.x0, b.x1);
    for (int y = b.y0; y < b.y1; ++y) {
        region[y] = grown[y] & within[y];
        inside_within[y] = within[y] & inside;
    }
    sweep_within(region, inside_within, b.y0, b.y1, true);
}

}  // namespace qvx

#endif  // QUORVIX_BIT_ROWS_H
