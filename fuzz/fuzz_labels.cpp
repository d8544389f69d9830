// Fuzz target: the harness's label lookup with arbitrary positions and
// indices. An index inside its position's table gives that table's GBK
// word; anything else gives the "[?N]" placeholder, never a read outside a
// table.
#define QVX_HARNESS_NO_MAIN
#include "../src/test/test.cpp"

#include <cstring>

#include "class_counts.h"
#include "result_contract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int32_t values[2] = {0, 0};
    std::memcpy(values, data, std::min(size, sizeof(values)));
    const int pos = values[0], index = values[1];
    const std::string text = label_text(pos, index);

    const bool known = pos >= 0 && pos < QVX_ATTRI_INDEX_SIZE && index >= 0 && index < qvx_test::kClassCount[pos];
    if (known) {
        qvx_fuzz::require(!text.empty() && text[0] != '[', "label of a known class", index);
        qvx_fuzz::require(text == label_tables[pos][index], "label from the wrong table entry", index);
    } else {
        qvx_fuzz::require(text == "[?" + std::to_string(index) + "]", "placeholder of an unknown class", index);
    }
    return 0;
}
