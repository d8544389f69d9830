// The fourteen attributes as the evaluation tool names them: the column name
// a labels file uses for each position, and the English name of each class.
#ifndef QVX_EVAL_CLASSES_H
#define QVX_EVAL_CLASSES_H

#include <string>

namespace qvx_eval {

const int kAttributes = 14;

// Class count of each position: every filled res_index lies below it.
const int kClassCount[kAttributes] = {3, 2, 2, 2, 6, 5, 4, 2, 3, 3, 5, 3, 2, 2};

// Column name of position pos ("hair", "upper_colour", ...).
const char* attribute_name(int pos);

// Position of the attribute column called name, or -1.
int attribute_position(const std::string& name);

// English name of class index at position pos; the raw number in brackets
// ("[?7]") for an index outside the position's classes.
std::string class_name(int pos, int index);

}  // namespace qvx_eval

#endif  // QVX_EVAL_CLASSES_H
