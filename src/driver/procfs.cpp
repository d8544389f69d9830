#include "procfs.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvx::driver {

namespace {

std::string proc_dir(pid_t pid)
{
    return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
}

// The number after "name:" on its line of a /proc status text, or -1.
long status_field(const char* text, const char* name)
{
    const size_t n = std::strlen(name);
    for (const char* line = text; *line != '\0';) {
        if (std::strncmp(line, name, n) == 0 && line[n] == ':') return std::strtol(line + n + 1, nullptr, 10);
        const char* next = std::strchr(line, '\n');
        if (next == nullptr) break;
        line = next + 1;
    }
    return -1;
}

}  // namespace

bool read_process_usage(pid_t pid, ProcessUsage& usage, std::string& error)
{
    const std::string dir = proc_dir(pid);
    // One read of the whole status file (about 1.5 KB), so the fields come
    // from one moment; a fixed buffer, so sampling allocates nothing beyond
    // the path strings.
    char text[8192];
    FILE* f = std::fopen((dir + "/status").c_str(), "re");
    if (f == nullptr) {
        error = "cannot read " + dir + "/status: " + std::strerror(errno);
        return false;
    }
    const size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[got] = '\0';
    const long rss_kb = status_field(text, "VmRSS");
    const long threads = status_field(text, "Threads");
    if (rss_kb < 0 || threads < 0) {
        error = dir + "/status has no VmRSS or Threads line (a process that has exited)";
        return false;
    }

    DIR* d = opendir((dir + "/fd").c_str());
    if (d == nullptr) {
        error = "cannot list " + dir + "/fd: " + std::strerror(errno);
        return false;
    }
    int fds = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++fds;
    closedir(d);
    // Listing our own fd directory holds one descriptor open for the listing.
    if (pid == 0 || pid == getpid()) --fds;

    usage.rss_bytes = static_cast<int64_t>(rss_kb) * 1024;
    usage.threads = static_cast<int>(threads);
    usage.fds = fds;
    return true;
}

}  // namespace qvx::driver
