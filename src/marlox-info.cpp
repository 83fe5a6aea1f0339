// marlox-info [--json] FILE...
//
// Tells what each raw file holds: one text block per file (an empty line
// between blocks), or with --json one JSON array of one object per file, in
// argument order. A file that cannot be read shows its message in its own
// block and the listing goes on. Status 0 when every file was read, 1 when
// any could not be, 2 for a usage error; -h and --help print the usage text,
// --version the program's name and version.
//
// The listing is the result, so each file's block goes out as soon as it is
// made, and a standard output that cannot be written ends the program at
// once with "cannot write standard output: REASON" and status 1. A reader
// that went away (marlox-info *.raw | head) ends it quietly, as it ends ls
// or cat: by SIGPIPE, or, where the caller ignores that signal, with status
// 1 and no message.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <marlox/summary.hpp>   // inspect, append_text, append_json
#include <marlox/version.hpp>   // MARLOX_VERSION
#include "console_buffer.hpp"  // console_buffer, its error()

namespace {

constexpr char usage[] =
    "Usage: marlox-info [--json] FILE...\n"
    "Show what each imc-format .raw file holds: channel name, units, sampling\n"
    "interval, time offset, sample type, number of samples, time span and\n"
    "value range.\n"
    "\n"
    "  --json      one JSON array with an object per file\n"
    "  -h, --help  show this text\n"
    "  --version   show the version of marlox-info\n"
    "  --          every argument after it is a file\n"
    "\n"
    "Exit status: 0 if every file was read, 1 if any could not be, 2 for a\n"
    "usage error.\n";

// Whether everything so far reached standard output; if not, says why
// (nothing when the reader went away).
bool written(const marlox_detail::console_buffer& out) {
    const int err = out.error();
    if (err == 0) return true;
    if (err != EPIPE)
        std::fprintf(stderr, "cannot write standard output: %s\n", std::generic_category().message(err).c_str());
    return false;
}

// The usage text or the version on standard output: status 0 once it is
// out, 1 with the message when it could not be written.
int print_text(const char* text) {
    std::fputs(text, stdout);
    if (std::fflush(stdout) == 0) return 0;
    const int err = errno;
    if (err != EPIPE)
        std::fprintf(stderr, "cannot write standard output: %s\n", std::generic_category().message(err).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::vector<const char*> paths;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                options = false;
            } else if (arg == "-h" || arg == "--help") {
                return print_text(usage);
            } else if (arg == "--version") {
                return print_text("marlox-info " MARLOX_VERSION "\n");
            } else if (arg == "--json") {
                json = true;
            } else {
                std::fprintf(stderr, "marlox-info: unknown option '%s'\n%s", argv[i], usage);
                return 2;
            }
            continue;
        }
        paths.push_back(argv[i]);
    }
    if (paths.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }

    // Memory may run out anywhere from here on, for the console block too.
    std::optional<marlox_detail::console_buffer> console;
    try {
        marlox_detail::console_buffer& out = console.emplace(STDOUT_FILENO);
        bool failed = false;
        std::string text;
        if (json) text += "[\n";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const marlox_info::summary s = marlox_info::inspect(paths[i]);
            failed = failed || s.error.has_value();
            if (json) {
                text += "  ";
                marlox_info::append_json(text, s, marlox_info::json_texts::readable);
                text += i + 1 < paths.size() ? ",\n" : "\n";
            } else {
                if (i > 0) text += '\n';
                marlox_info::append_text(text, s);
            }
            if (json && i + 1 == paths.size()) text += "]\n";
            // One write per file: a reader sees each block at once, and a
            // lost listing stops the work on the next file.
            out.write(text);
            out.flush();
            if (!written(out)) return 1;
            text.clear();
        }
        return failed ? 1 : 0;
    } catch (const std::bad_alloc&) {
        if (console) console->flush();
        std::fputs("out of memory\n", stderr);
        return 1;
    }
}
