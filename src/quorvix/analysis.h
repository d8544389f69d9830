// Attribute analysis of one image, on the CPU. The calls in quorvix.cpp
// check their arguments and hand only valid image records to this module.
#ifndef QUORVIX_ANALYSIS_H
#define QUORVIX_ANALYSIS_H

#include "quorvix.h"
#include "workspace.h"

namespace qvx {

// Status of an image record: QVX_OK, QVX_ERR_IMAGE_DATA, QVX_ERR_IMAGE_SIZE
// (also for a buffer of more than 2^40 bytes) or QVX_ERR_IMAGE_CHANNELS.
// Only the fields can be checked, not the length of the buffer behind data_.
int check_image(const zt_img& img);

// Sets every res_index and res_prob to 0 and the feature vector to zeros.
void clear_result(qvx_analysis_result* result);

// Fills *result for an image that check_image accepted, using ws as scratch
// space. Depends on nothing but the pixels (no state survives in ws from one
// image to the next), so the same image always gives the same result.
void analyse_image(const zt_img& img, const Tables& tables, Workspace& ws, qvx_analysis_result* result);

}  // namespace qvx

#endif  // QUORVIX_ANALYSIS_H
