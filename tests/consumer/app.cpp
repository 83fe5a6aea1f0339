// app FILE: what a program of someone else's gets from marlox, through the
// public header alone: the channel's name, its number of samples, and the
// first and last sample with their times. Status 1 and the reader's message
// on standard error when the file cannot be read.
#include <cstdio>
#include <exception>

#include <marlox/marlox.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: app FILE\n", stderr);
        return 2;
    }
    try {
        const marlox reader(argv[1]);
        std::printf("name %s\nsamples %zu\n", reader.get_name().c_str(), reader.get_sample_count());
        if (reader.get_sample_count() > 0) {
            const marlox::sample_vector& data = reader.get_data();
            const marlox::sample_vector time = reader.get_time();
            std::printf("first %.17g %.17g\nlast %.17g %.17g\n", time.front(), data.front(),
                        time.back(), data.back());
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 1;
    }
}
