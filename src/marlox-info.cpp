// marlox-info [--json] FILE...
//
// Tells what each raw file holds: one text block per file (an empty line
// between blocks), or with --json one JSON array of one object per file, in
// argument order. A file that cannot be read shows its message in its own
// block and the listing goes on. Status 0 when every file was read, 1 when
// any could not be, 2 for a usage error; -h and --help print the usage text,
// --version the program's name and version.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <marlox/summary.hpp>
#include <marlox/version.hpp>  // MARLOX_VERSION
#include "console_buffer.hpp"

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
                std::fputs(usage, stdout);
                return 0;
            } else if (arg == "--version") {
                std::fputs("marlox-info " MARLOX_VERSION "\n", stdout);
                return 0;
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
        if (json) out.write("[\n");
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const marlox_info::summary s = marlox_info::inspect(paths[i]);
            failed = failed || s.error.has_value();
            text.clear();
            if (json) {
                text += "  ";
                marlox_info::append_json(text, s);
                text += i + 1 < paths.size() ? ",\n" : "\n";
            } else {
                if (i > 0) text += '\n';
                marlox_info::append_text(text, s);
            }
            out.write(text);
        }
        if (json) out.write("]\n");
        out.flush();
        return failed ? 1 : 0;
    } catch (const std::bad_alloc&) {
        if (console) console->flush();
        std::fputs("out of memory\n", stderr);
        return 1;
    }
}
