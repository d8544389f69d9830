// UTF-8 to GBK through glibc's iconv(3): an independent source of the bytes
// the harness must print.
#ifndef QVX_TESTS_GBK_H
#define QVX_TESTS_GBK_H

#include <iconv.h>

#include <stdexcept>
#include <string>

namespace qvx_test {

inline std::string utf8_to_gbk(const std::string& utf8)
{
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open GBK failed");
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    size_t src_left = in.size();
    size_t dst_left = out.size();
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || src_left != 0) throw std::runtime_error("iconv failed on " + utf8);
    out.resize(out.size() - dst_left);
    return out;
}

}  // namespace qvx_test

#endif  // QVX_TESTS_GBK_H
