/*
 * Builds gnuplot terminal settings and runs gnuplot on a script as a child process. run_gnuplot
 * writes the script into a temporary directory, spawns the gnuplot found on PATH with stdin and
 * stdout on /dev/null and stderr in a log beside the script, waits for it, and on failure reports
 * one line of that log. gnuplot_svg hands the caller an SVG path inside its own temporary
 * directory to build a script around, runs it, and returns the drawing's text.
 */
#include "plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "error.h"
#include "temp_dir.h"

// The child gets this process's environment through it.
extern char** environ;

namespace qvx::driver {

namespace fs = std::filesystem;

std::string gnuplot_quote(const std::string& text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\0') throw Error("cannot pass to gnuplot a name with a line break: " + text);
        q += c;
        // A gnuplot single-quoted string has no escape but a doubled quote, so "it's" becomes
        // 'it''s'; a line break or NUL would end the command, hence the refusal.
        if (c == '\'') q += '\'';
    }
    return q + "'";
}

std::string png_terminal(int width, int height, const std::string& output)
{
    const std::string size = " size " + std::to_string(width) + "," + std::to_string(height);
    // strstrt returns 0 when GPVAL_TERMINALS lacks pngcairo, so a build without cairo falls back
    // to the plain png terminal at the same size, e.g. " size 800,600".
    return "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
           "  set terminal pngcairo" + size + " font 'sans,10'\n"
           "} else {\n"
           "  set terminal png" + size + "\n"
           "}\n"
           "set output " + gnuplot_quote(output) + "\n";
}

std::string plot_terminal(int width, int height, const std::string& output)
{
    std::string ext = fs::path(output).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared in lower case, so "PLOT.SVG" gets the svg terminal; any other extension, or none,
    // gets PNG.
    if (ext != ".svg") return png_terminal(width, height, output);
    return "set terminal svg size " + std::to_string(width) + "," + std::to_string(height) +
           " font 'sans,10'\nset output " + gnuplot_quote(output) + "\n";
}

namespace {

std::string first_error_line(const fs::path& log)
{
    std::ifstream f(log);
    std::string line, last;
    while (std::getline(f, line)) {
        // Lines of only spaces, tabs and carets are skipped; "rror" and "arning" match both
        // "Error" and "error"; with no match the last other line is returned.
        if (line.find_first_not_of(" \t^") == std::string::npos) continue;
        last = line;
        if (line.find("rror") != std::string::npos || line.find("arning") != std::string::npos) return line;
    }
    return last.empty() ? "no message" : last;
}

}  // namespace

void run_gnuplot(const std::string& script)
{
    TempDir dir("qvx-plot", "gnuplot");
    const fs::path script_file = dir.path() / "plot.gp";
    const fs::path log_file = dir.path() / "gnuplot.log";
    {
        // The inner scope closes the stream so the script is complete before gnuplot reads it.
        std::ofstream f(script_file);
        f << script;
        if (!f) throw Error("cannot write the gnuplot script to " + script_file.string());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin on /dev/null keeps gnuplot from ever waiting for typed input; the log is created as
    // 0600.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string arg0 = "gnuplot", arg1 = script_file.string();
    // argv takes non-const char*, hence the mutable strings.
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0)
        throw Error(std::string("cannot run gnuplot: ") + std::strerror(rc) +
                    " (install Debian's gnuplot-nox; tools/setup.sh does)");

    int status = 0;
    // Retried when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw Error(std::string("lost the gnuplot process: ") + std::strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                  : "signal " + std::to_string(WTERMSIG(status));
        throw Error("gnuplot failed (" + how + "): " + first_error_line(log_file));
    }
}

std::string gnuplot_svg(const std::function<std::string(const std::string& svg_file)>& script_for)
{
    TempDir dir("qvx-svg", "an SVG drawing");
    const fs::path svg = dir.path() / "plot.svg";
    run_gnuplot(script_for(svg.string()));
    std::ifstream f(svg, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    // A missing file leaves f failed; a file without "<svg" is refused too.
    if (!f || text.str().find("<svg") == std::string::npos)
        throw Error("gnuplot drew no SVG (is its svg terminal missing?)");
    return text.str();
}

}  // namespace qvx::driver
