/*
 * quorvix.h -- interface of libquorvix.so, the person-attribute analysis
 * library.
 *
 * The library takes decoded images and returns, per image, fourteen
 * attribute classifications and a feature vector. It is a separately built
 * shared object with C linkage; the records below cross that boundary, so
 * their layout is fixed for x86-64 Linux and checked by the compiler.
 *
 * Conventions for every call:
 *  - Status results: 0 (QVX_OK) is success, negative values are errors. Each
 *    call lists the codes it returns.
 *  - Every pointer argument must be non-null unless the call says otherwise;
 *    a null one is refused with a status, never dereferenced.
 *  - The caller owns every image buffer, image record, result record and the
 *    parameter record. The library only borrows them during a call and keeps
 *    no pointer to them afterwards, except that it copies serialize_file.
 *  - The library owns what stands behind the handle, from a successful
 *    qvx_init until qvx_release.
 *  - Calls on one handle must not overlap; use one handle per thread.
 *
 * This build is the CPU implementation: it runs without a GPU and gives the
 * same answers for the same pixels every time. qvx_batch spreads its images
 * over QVX_THREADS workers (read at qvx_init; default all cores).
 */
#ifndef QUORVIX_H
#define QUORVIX_H

#include <stddef.h>

#include "zt_common.h"

/* ---- Constants ------------------------------------------------------- */

const int QVF_FEATURE_SIZE = 1280;   /* floats in qvx_analysis_result::feature */
const int QVX_ATTRI_INDEX_SIZE = 14; /* attributes in qvx_analysis_result::res_objs */

/*
 * Attribute positions in res_objs, with the number of classes of each. A
 * filled result always has 0 <= res_index < class count at every position.
 *
 *   0 hair 3             5 upper-body colour 5   10 car colour 5 (as 5)
 *   1 glasses 2          6 clothing pattern 4    11 orientation 3
 *   2 face mask 2        7 bag 2                 12 umbrella held 2
 *   3 scarf 2            8 sex 3                 13 carried object 2
 *   4 upper garment 6    9 age group 3
 *
 * Colour classes (positions 5 and 10): 0 black, 1 white, 2 red,
 * 3 several colours, 4 other.
 */

/* Values the library accepts in qvx_param. */
const int QVX_MODE_DEFAULT = 10;    /* the only supported mode */
const int QVX_ENGINE_DEFAULT = 201; /* the only supported engine */
const int QVX_MAX_BATCH_LIMIT = 256; /* largest max_batch qvx_init accepts */

/* ---- Status codes ---------------------------------------------------- */

const int QVX_OK = 0;
const int QVX_ERR_NULL_HANDLE_ADDR = -1;  /* the address of the handle is null */
const int QVX_ERR_NULL_HANDLE = -2;       /* the handle is null (no successful qvx_init) */
const int QVX_ERR_MODE = -3;              /* mode is not QVX_MODE_DEFAULT */
const int QVX_ERR_ENGINE = -4;            /* engine is not QVX_ENGINE_DEFAULT */
const int QVX_ERR_MAX_BATCH = -5;         /* max_batch outside 1 .. QVX_MAX_BATCH_LIMIT */
const int QVX_ERR_SERIALIZE_FILE = -6;    /* serialize_file is null or empty */
const int QVX_ERR_COUNT = -7;             /* count outside 1 .. the handle's max_batch */
const int QVX_ERR_NULL_ARRAY = -8;        /* an image or result array pointer is null */
const int QVX_ERR_IMAGE_DATA = -9;        /* an image record has a null data_ */
const int QVX_ERR_IMAGE_SIZE = -10;       /* an image record has w_ or h_ <= 0, or
                                             w_ * h_ * c_ over 2^40 bytes */
const int QVX_ERR_IMAGE_CHANNELS = -11;   /* an image record has c_ other than 1, 3 or 4 */
const int QVX_ERR_GPUID = -12;            /* gpuid is negative */
const int QVX_ERR_NO_MEMORY = -13;        /* the handle could not be allocated */
const int QVX_ERR_INTERNAL = -14;         /* an unexpected internal failure */

/* ---- Records --------------------------------------------------------- */

/* The outcome of one attribute classification. 8 bytes.
 * Defaults to res_index 0, res_prob 0. */
typedef struct classify_obj_res {
    int res_index;  /* offset 0: chosen class, 0 .. class count - 1 */
    float res_prob; /* offset 4: score of that class, 0 .. 1; 0 when the
                       attribute was not determined */

    classify_obj_res() : res_index(0), res_prob(0.0f) {}
} classify_obj_res;

/* Everything the library returns for one image. 5232 bytes. Arrays of
 * results are contiguous: element k starts 5232 * k bytes after element 0.
 * Default construction zeroes res_objs and leaves feature uninitialised. */
typedef struct qvx_analysis_result {
    classify_obj_res res_objs[QVX_ATTRI_INDEX_SIZE]; /* offset 0: one per
                       attribute, in the position order above */
    float feature[QVF_FEATURE_SIZE]; /* offset 112: feature vector of the
                       image; set by every call that fills the result (this
                       build: an L2-normalised appearance descriptor, all
                       zeros only in the empty result) */
} qvx_analysis_result;

/* Initialisation settings, passed by value to qvx_init. 24 bytes. */
typedef struct qvx_param {
    int mode;             /* offset 0: working mode; defaults to 10 */
    int gpuid;            /* offset 4: GPU index, >= 0; defaults to 0. This
                             build runs on the CPU and accepts any
                             non-negative value */
    int engine;           /* offset 8: engine selector; defaults to 0, which
                             qvx_init refuses: set 201 */
    int max_batch;        /* offset 12: largest count given to qvx_batch on
                             this handle, 1 .. QVX_MAX_BATCH_LIMIT; defaults
                             to 0, which qvx_init refuses */
    char* serialize_file; /* offset 16: NUL-terminated name of the serialized
                             engine, copied by qvx_init; defaults to null,
                             which qvx_init refuses. This build needs no engine
                             file: any non-empty name serves */

    qvx_param() : mode(10), gpuid(0), engine(0), max_batch(0), serialize_file(NULL) {}
} qvx_param;

static_assert(sizeof(classify_obj_res) == 8, "classify_obj_res must be 8 bytes");
static_assert(offsetof(classify_obj_res, res_index) == 0, "res_index at offset 0");
static_assert(offsetof(classify_obj_res, res_prob) == 4, "res_prob at offset 4");

static_assert(sizeof(qvx_analysis_result) == 5232, "qvx_analysis_result must be 5232 bytes");
static_assert(offsetof(qvx_analysis_result, res_objs) == 0, "res_objs at offset 0");
static_assert(offsetof(qvx_analysis_result, feature) == 112, "feature at offset 112");

static_assert(sizeof(qvx_param) == 24, "qvx_param must be 24 bytes");
static_assert(offsetof(qvx_param, mode) == 0, "mode at offset 0");
static_assert(offsetof(qvx_param, gpuid) == 4, "gpuid at offset 4");
static_assert(offsetof(qvx_param, engine) == 8, "engine at offset 8");
static_assert(offsetof(qvx_param, max_batch) == 12, "max_batch at offset 12");
static_assert(offsetof(qvx_param, serialize_file) == 16, "serialize_file at offset 16");

/* ---- Calls ----------------------------------------------------------- */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The library's version text, NUL-terminated. It stays valid for the life of
 * the process; never free it. May be called at any time, before qvx_init.
 */
const char* qvx_get_version(void);

/*
 * Creates a handle for the settings in param and stores it in *handle.
 *
 * param.serialize_file is copied; the caller may free it after the call.
 * On any failure *handle is set to null (when handle itself is not null).
 *
 * Returns QVX_OK, or
 *   QVX_ERR_NULL_HANDLE_ADDR  handle is null
 *   QVX_ERR_MODE              param.mode is not 10
 *   QVX_ERR_GPUID             param.gpuid is negative
 *   QVX_ERR_ENGINE            param.engine is not 201
 *   QVX_ERR_MAX_BATCH         param.max_batch outside 1 .. QVX_MAX_BATCH_LIMIT
 *   QVX_ERR_SERIALIZE_FILE    param.serialize_file is null or ""
 *   QVX_ERR_NO_MEMORY         the handle could not be allocated
 *   QVX_ERR_INTERNAL          unexpected failure
 */
int qvx_init(void** handle, qvx_param param);

/*
 * Analyses one image into *result: all 14 res_objs and the feature vector.
 *
 * img.data_ must point at img.w_ * img.h_ * img.c_ readable bytes; the
 * library cannot check the buffer's length, only the record's fields.
 * If the record is invalid, *result is still set to the empty result
 * (every res_index and res_prob 0, feature all 0) and the status says why.
 *
 * Returns QVX_OK, or
 *   QVX_ERR_NULL_HANDLE       handle is null (nothing is written)
 *   QVX_ERR_NULL_ARRAY        result is null (nothing is written)
 *   QVX_ERR_IMAGE_DATA        img.data_ is null
 *   QVX_ERR_IMAGE_SIZE        img.w_ or img.h_ is <= 0, or the buffer they
 *                             describe would exceed 2^40 bytes
 *   QVX_ERR_IMAGE_CHANNELS    img.c_ is not 1, 3 or 4
 *   QVX_ERR_INTERNAL          unexpected failure; *result is the empty result
 */
int qvx_process(void* handle, zt_img img, qvx_analysis_result* result);

/*
 * Analyses imgs[k] into results[k] for k = 0 .. count - 1. Both arrays are
 * contiguous and hold at least count elements.
 *
 * Each image is judged on its own: an invalid record gets the empty result
 * and the others are analysed as usual. The status is then that of the first
 * invalid record (lowest k).
 *
 * Returns QVX_OK, or
 *   QVX_ERR_NULL_HANDLE       handle is null (nothing is written)
 *   QVX_ERR_NULL_ARRAY        imgs or results is null (nothing is written)
 *   QVX_ERR_COUNT             count outside 1 .. the handle's max_batch
 *                             (nothing is written)
 *   QVX_ERR_IMAGE_DATA, QVX_ERR_IMAGE_SIZE, QVX_ERR_IMAGE_CHANNELS
 *                             as for qvx_process, for the first bad record
 *   QVX_ERR_INTERNAL          unexpected failure
 */
int qvx_batch(void* handle, zt_img* imgs, int count, qvx_analysis_result* results);

/*
 * Frees the handle in *handle and sets *handle to null. A null handle
 * address, or a null *handle, is accepted and does nothing. No call may
 * follow on the released handle.
 */
void qvx_release(void** handle);

#ifdef __cplusplus
}
#endif

#endif /* QUORVIX_H */
