/*
 * Runs a built program as a child process and collects what it printed, and supports the
 * end-to-end tests around that. run_program forks and sends the child's standard output into a
 * pipe and its standard error into an unlinked temporary file. The child runs in a chosen
 * directory with a merged environment, and the parent returns both streams and the exit status.
 * ScratchTree makes a temporary project-shaped tree that its destructor deletes, and the file
 * helpers read and write whole files as bytes. The JPEG helpers encode a drawn image in memory,
 * one of them with its declared size patched to be too large.
 */
#include "e2e_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#include "person_crop.h"

extern char** environ;

namespace qvx_test {

namespace fs = std::filesystem;

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env)
{
    // Inherited entries are dropped when env names the same variable; e.g. with
    // LD_LIBRARY_PATH=/usr/lib inherited and LD_LIBRARY_PATH=/fake in env, only the latter reaches
    // the child, after the kept entries.
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Matching "NAME=" rather than "NAME" keeps an entry for PATHEXT from replacing PATH.
        for (const std::string& extra : env) replaced = replaced || extra.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    // envp and args point into envs and argv_copy, so those vectors must stay unchanged until
    // execve; argv is copied because execve needs non-const char pointers.
    std::vector<char*> envp, args;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (std::string& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Standard error goes to an unlinked temporary file, read after the exit.
    std::string err_name = (fs::temp_directory_path() / "qvx_stderr_XXXXXX").string();
    // mkstemp fills in the XXXXXX of err_name and opens the file; unlinking it at once leaves only
    // the descriptor, so the file disappears when closed.
    const int err_fd = mkstemp(err_name.data());
    if (err_fd < 0) throw std::runtime_error("mkstemp failed");
    unlink(err_name.c_str());
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        close(err_fd);
        close(fds[0]);
        close(fds[1]);
        // Exit codes 126 and 127 report a failed chdir or execve, since only the status reaches
        // the caller.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Without closing the parent's write end, read would never see end of file.
    close(fds[1]);
    RunResult run{0, "", ""};
    // Standard output is drained before waitpid, so a child writing more than the pipe holds
    // cannot block forever.
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) run.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // The child's writes moved the offset it shares through fork, so it is rewound before reading.
    lseek(err_fd, 0, SEEK_SET);
    while ((n = read(err_fd, buf, sizeof(buf))) > 0) run.err.append(buf, static_cast<size_t>(n));
    close(err_fd);
    // A killed child gives 128 plus the signal, e.g. 139 for signal 11.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

std::vector<std::string> with_fake_library(std::vector<std::string> env)
{
    // Passed to run_program, this entry replaces any inherited LD_LIBRARY_PATH.
    env.push_back("LD_LIBRARY_PATH=" QVX_FAKE_LIB_DIR);
    return env;
}

ScratchTree::ScratchTree()
{
    std::string tmpl = (fs::temp_directory_path() / "qvx_e2e_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    lay_out();
}

ScratchTree::ScratchTree(const fs::path& root) : root_(root)
{
    // Anything already at root is deleted, so a reused path starts empty.
    fs::remove_all(root_);
    lay_out();
}

ScratchTree::~ScratchTree()
{
    // The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void ScratchTree::lay_out()
{
    fs::create_directories(workdir());
    fs::create_directories(images());
}

void write_file(const fs::path& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    // Checked after the write, so a failed open is reported here too.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> split_lines(const std::string& text)
{
    // "a\n\nb\n" gives "a", "", "b"; "" gives no lines; '\r' is kept.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string person_jpeg(int width)
{
    using namespace qvx_draw;
    std::vector<uint8_t> bytes;
    cv::imencode(".jpg", draw_person({"p", width, kRed, Pattern::Plain, kRed, kDenim, kBeige}), bytes);
    return std::string(bytes.begin(), bytes.end());
}

std::string oversized_jpeg()
{
    std::string jpeg = person_jpeg(16);
    // Baseline frame header: FF C0, length (2), precision (1), height (2), width (2).
    const size_t sof = jpeg.find("\xFF\xC0");
    if (sof == std::string::npos) throw std::runtime_error("no frame header in the encoded JPEG");
    const char dims[4] = {'\xEA', '\x60', '\xEA', '\x60'};  // 60000, 60000
    // sof + 5 skips marker, length and precision, so the four bytes replaced are height then
    // width, big-endian.
    jpeg.replace(sof + 5, 4, dims, 4);
    return jpeg;
}

}  // namespace qvx_test
