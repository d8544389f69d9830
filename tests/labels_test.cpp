// The harness's GBK label tables, checked against the UTF-8 words converted
// by glibc's iconv rather than against a second copy of the same bytes.
#define QVX_HARNESS_NO_MAIN
#include "../src/test/test.cpp"

#include <iconv.h>

#include <iterator>

#include <gtest/gtest.h>

#include "gbk.h"

namespace {

// One row per attribute position, in the same order as label_tables, written as UTF-8 so that the
// expected GBK bytes come from iconv and not from a second byte table; each row's length must
// equal that position's QVX_SEC_INDEX_SIZE.
const std::vector<std::vector<std::string>> kWords = {
    {"长发", "短发", "其他"},
    {"未戴眼镜", "戴眼镜"},
    {"未戴口罩", "戴口罩"},
    {"未戴围巾", "戴围巾"},
    {"T恤/背心", "衬衫", "毛衣", "羽绒服/大衣/风衣/外套/夹克/西服", "连衣裙", "其他"},
    {"黑", "白", "红", "多色", "其他"},
    {"纯色", "碎花/其他", "条纹", "格子"},
    {"无包", "背包"},
    {"男", "女", "其他"},
    {"小孩", "成人", "其他"},
    {"黑", "白", "红", "多色", "其他"},
    {"正面", "背面", "侧面"},
    {"无", "有"},
    {"无", "有"},
};

}  // namespace

TEST(LabelTables, HoldTheGbkBytesOfEveryWord)
{
    // Sizes of the named tables in position order; std::size only compiles for real arrays, so
    // each table's declared length is what gets checked.
    const size_t lengths[QVX_ATTRI_INDEX_SIZE] = {
        std::size(head), std::size(eye), std::size(mouth), std::size(weibo), std::size(up),
        std::size(up_color), std::size(clothing_text), std::size(bao), std::size(sex), std::size(age),
        std::size(carColor), std::size(orient), std::size(dasan), std::size(take)};
    ASSERT_EQ(kWords.size(), static_cast<size_t>(QVX_ATTRI_INDEX_SIZE));
    for (int pos = 0; pos < QVX_ATTRI_INDEX_SIZE; ++pos) {
        EXPECT_EQ(lengths[pos], static_cast<size_t>(QVX_SEC_INDEX_SIZE[pos])) << "table " << pos;
        // ASSERT rather than EXPECT: a shorter row would make the inner loop read past the end of
        // kWords[pos].
        ASSERT_EQ(kWords[pos].size(), static_cast<size_t>(QVX_SEC_INDEX_SIZE[pos])) << "table " << pos;
        for (int k = 0; k < QVX_SEC_INDEX_SIZE[pos]; ++k)
            EXPECT_EQ(label_tables[pos][k], qvx_test::utf8_to_gbk(kWords[pos][k])) << "table " << pos << " entry " << k;
    }
}

TEST(LabelTables, SharedVocabulariesAreEqual)
{
    // up_color and carColor hold the same five words, and dasan and take the same two, as their
    // kWords rows do.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(up_color[k], carColor[k]);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(dasan[k], take[k]);
    // The explicit length of 4 builds the expected bytes without relying on a terminator.
    EXPECT_EQ(label_text(0, 2), std::string("\xC6\xE4\xCB\xFB", 4));
    EXPECT_EQ(up[0][0], 'T');
}

TEST(LabelTables, IndexOutsideATableGivesAPlaceholder)
{
    // Out-of-range indexes give "[?" plus the index plus "]": 3 is one past head's three entries,
    // -1 is below zero, and the largest int is printed in full.
    EXPECT_EQ(label_text(0, 3), "[?3]");
    EXPECT_EQ(label_text(13, -1), "[?-1]");
    EXPECT_EQ(label_text(4, 2147483647), "[?2147483647]");
}
