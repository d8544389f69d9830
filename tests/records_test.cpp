// The records crossing the library boundary: constructors, set_data, and the
// layout that a separately built library relies on.
#include <cstdint>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "quorvix.h"
#include "zt_common.h"

// Constructs a T over bytes filled with 0xAB, so that a field the constructor
// leaves alone shows up as garbage rather than as a lucky zero.
template <typename T>
struct OverPoison {
    alignas(T) unsigned char bytes[sizeof(T)];
    T* value;
    OverPoison() : value((std::memset(bytes, 0xAB, sizeof(bytes)), new (bytes) T)) {}
};

TEST(Records, DefaultConstructorsGiveDefinedValues)
{
    OverPoison<qvx_analysis_result> poisoned_result;
    const qvx_analysis_result& r = *poisoned_result.value;
    for (int i = 0; i < QVX_ATTRI_INDEX_SIZE; ++i) {
        EXPECT_EQ(r.res_objs[i].res_index, 0) << "position " << i;
        EXPECT_EQ(r.res_objs[i].res_prob, 0.0f) << "position " << i;
    }

    OverPoison<qvx_param> poisoned_param;
    const qvx_param& p = *poisoned_param.value;
    EXPECT_EQ(p.mode, 10);
    EXPECT_EQ(p.gpuid, 0);
    EXPECT_EQ(p.engine, 0);
    EXPECT_EQ(p.max_batch, 0);
    EXPECT_EQ(p.serialize_file, nullptr);

    OverPoison<zt_img> poisoned_img;
    const zt_img& img = *poisoned_img.value;
    EXPECT_EQ(img.data_, nullptr);
    EXPECT_EQ(img.w_, 0);
    EXPECT_EQ(img.h_, 0);
    EXPECT_EQ(img.c_, 0);
}

TEST(Records, SetDataTakesWidthHeightChannelsThenPointer)
{
    uint8_t pixels[4];
    zt_img img;
    img.set_data(640, 480, 3, pixels);
    EXPECT_EQ(img.w_, 640);
    EXPECT_EQ(img.h_, 480);
    EXPECT_EQ(img.c_, 3);
    EXPECT_EQ(img.data_, pixels);
}

TEST(Records, SizesAndArrayStrideMatchTheBoundary)
{
    EXPECT_EQ(sizeof(zt_img), 24u);
    EXPECT_EQ(sizeof(classify_obj_res), 8u);
    EXPECT_EQ(sizeof(qvx_analysis_result), 5232u);
    EXPECT_EQ(sizeof(qvx_param), 24u);

    // qvx_batch walks result and image arrays by these strides.
    qvx_analysis_result results[3];
    zt_img imgs[3];
    EXPECT_EQ(reinterpret_cast<char*>(&results[2]) - reinterpret_cast<char*>(&results[0]), 2 * 5232);
    EXPECT_EQ(reinterpret_cast<char*>(&imgs[2]) - reinterpret_cast<char*>(&imgs[0]), 2 * 24);
}
