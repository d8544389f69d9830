// Class count of each attribute position, as the interface defines them: the
// bound every filled res_index must stay below. Written out here, apart from
// the library and the harness, so the tests check both against one source.
#ifndef QVX_TESTS_CLASS_COUNTS_H
#define QVX_TESTS_CLASS_COUNTS_H

namespace qvx_test {

const int kClassCount[14] = {3, 2, 2, 2, 6, 5, 4, 2, 3, 3, 5, 3, 2, 2};

}  // namespace qvx_test

#endif  // QVX_TESTS_CLASS_COUNTS_H
