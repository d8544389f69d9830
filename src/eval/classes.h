// The fourteen attributes as the evaluation tool names them: the column name
// a labels file uses for each position, and the English name of each class.
#ifndef QVX_EVAL_CLASSES_H
#define QVX_EVAL_CLASSES_H

#include <string>

#include "contract.h"

namespace qvx_eval {

const int kAttributes = QVX_ATTRI_INDEX_SIZE;

// Class count of each position, and the column name of position pos
// ("hair", "upper_colour", ...).
using qvx::driver::attribute_name;
using qvx::driver::kClassCount;

// Position of the attribute column called name, or -1.
int attribute_position(const std::string& name);

// English name of class index at position pos; the raw number in brackets
// ("[?7]") for an index outside the position's classes.
std::string class_name(int pos, int index);

}  // namespace qvx_eval

#endif  // QVX_EVAL_CLASSES_H
