/*
 * Gathers what a stored result records about its origin: SHA-256 digests through OpenSSL's EVP
 * interface and their hexadecimal form, a description of the machine from /proc/cpuinfo, the
 * hardware thread count and uname, the current UTC time, and an absolute path. Digests of memory
 * and of files share one RAII context that starts the digest when built and frees it when
 * destroyed.
 */
#include "provenance.h"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "error.h"

namespace qvx::driver {

namespace {

struct DigestContext {
    DigestContext() : ctx(EVP_MD_CTX_new())
    {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw Error("cannot start a SHA-256 digest");
    }
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    void update(const void* data, size_t size) { EVP_DigestUpdate(ctx, data, size); }
    Sha256 final()
    {
        Sha256 d{};
        unsigned n = 0;
        // n receives the digest length, which for SHA-256 is the 32 bytes that Sha256 holds.
        EVP_DigestFinal_ex(ctx, d.data(), &n);
        return d;
    }
    EVP_MD_CTX* ctx;
};

}  // namespace

Sha256 sha256(const void* data, size_t size)
{
    DigestContext c;
    c.update(data, size);
    return c.final();
}

Sha256 sha256_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path + ": " + std::strerror(errno));
    DigestContext c;
    std::vector<char> buf(1 << 16);
    // The loop ends on a short read; that last partial block is still hashed through gcount,
    // reaching end of file is not an error, and only bad() counts as a failure.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        c.update(buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) throw Error("cannot read " + path + ": read error");
    return c.final();
}

std::string hex(const Sha256& digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

Machine this_machine()
{
    Machine m;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // Only the first model name line is used; a line with nothing after its colon leaves
        // cpu_model empty, and a file that cannot be opened leaves it empty too.
        if (line.rfind("model name", 0) != 0) continue;
        const size_t colon = line.find(':');
        if (colon != std::string::npos && line.find_first_not_of(' ', colon + 1) != std::string::npos)
            m.cpu_model = line.substr(line.find_first_not_of(' ', colon + 1));
        break;
    }
    m.cores = std::thread::hardware_concurrency();
    struct utsname u;
    if (uname(&u) == 0) {
        // If uname fails, kernel and host stay empty.
        m.kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
        m.host = u.nodename;
    }
    return m;
}

std::string utc_now()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string absolute_path(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    // On failure the path is returned as given, so callers always get some text.
    return ec ? path : p.lexically_normal().string();
}

}  // namespace qvx::driver
