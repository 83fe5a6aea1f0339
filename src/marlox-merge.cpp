// marlox-merge INPUTFILE... OUTPUTFILE
//
// Reads every input channel (one reader at a time), checks that their time
// units agree, then writes the merged table and one progress line per row.
// A failure prints its message alone on standard error and ends with 1.
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "merge.hpp"
#include "program.hpp"

int main(int argc, char** argv) {
    marlox_program::open_standard_streams();
    // The listing is a courtesy, the table is the result: a reader of the
    // listing that goes away (`marlox-merge ... | head`) must not end the
    // program halfway through the table. Writes to it then fail quietly.
    std::signal(SIGPIPE, SIG_IGN);
    // The console block is memory too: its allocation may fail like any other.
    std::optional<marlox_merge::console_buffer> console;
    try {
        marlox_merge::console_buffer& out = console.emplace(STDOUT_FILENO);
        marlox_merge::print_arguments(out, argc, argv);
        if (argc < 3) throw std::runtime_error("argc >= 3");

        std::vector<marlox_merge::channel> channels;
        channels.reserve(static_cast<std::size_t>(argc - 2));
        for (int i = 1; i < argc - 1; ++i) {
            const std::string path = argv[i];
            out.write(path);
            out.write("\n");
            channels.push_back(marlox_merge::read_channel(path));
        }
        marlox_merge::check_time_units(channels);
        marlox_merge::write_table(channels, argv[argc - 1], out);
    } catch (const std::exception& e) {
        // Everything printed so far goes out before the message.
        if (console) console->flush();
        std::fprintf(stderr, "%s\n", marlox_program::failure_message(e));
        return 1;
    }
    console->flush();
    return 0;
}
