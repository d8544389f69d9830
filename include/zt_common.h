/*
 * zt_common.h -- the image record shared by the harness and the analysis
 * library.
 *
 * The record crosses a shared-library boundary, so its layout is fixed for
 * x86-64 Linux and checked below by the compiler: 24 bytes, fields at the
 * offsets given in their comments.
 */
#ifndef ZT_COMMON_H
#define ZT_COMMON_H

#include <stddef.h>
#include <stdint.h>

/*
 * One decoded image, handed to the library by value.
 *
 * The record borrows the pixels: it never owns, copies or frees them. The
 * caller keeps the buffer alive and unmoved for as long as the library may
 * read it. Pixels are interleaved channels (B, G, R for colour images, as the
 * image decoder delivers them), rows packed one after another with no stride:
 * a row is exactly w_ * c_ bytes, and the buffer holds w_ * h_ * c_ bytes.
 *
 * Defaults to an empty image: data_ null, w_ 0, h_ 0, c_ 0.
 */
typedef struct zt_img {
    uint8_t* data_;  /* offset 0: first byte of the pixel buffer (borrowed) */
    int w_;          /* offset 8: width in pixels (columns) */
    int h_;          /* offset 12: height in pixels (rows) */
    int c_;          /* offset 16: channels per pixel (3 for B-G-R) */
                     /* offset 20: 4 bytes of padding, size 24 */

    zt_img() : data_(NULL), w_(0), h_(0), c_(0) {}

    /* Stores width, height, channels and the pixel pointer, in that order.
     * Only the pointer is kept; the pixels are not copied. */
    void set_data(int m_w, int m_h, int m_c, uint8_t* m_data)
    {
        w_ = m_w;
        h_ = m_h;
        c_ = m_c;
        data_ = m_data;
    }
} zt_img;

static_assert(sizeof(zt_img) == 24, "zt_img must be 24 bytes");
static_assert(offsetof(zt_img, data_) == 0, "zt_img::data_ at offset 0");
static_assert(offsetof(zt_img, w_) == 8, "zt_img::w_ at offset 8");
static_assert(offsetof(zt_img, h_) == 12, "zt_img::h_ at offset 12");
static_assert(offsetof(zt_img, c_) == 16, "zt_img::c_ at offset 16");

#endif /* ZT_COMMON_H */
