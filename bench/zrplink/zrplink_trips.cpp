// A fixed number of DM round trips or one burst through the library (or through the plain TCP
// echo), then exit: a steady run to count system calls (strace -c -f) or instructions (callgrind)
// per message, which the time-based benchmark cannot give.
//
//   zrplink_trips [library|plain] [trips|burst] COUNT TOKENS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fixtures.h"

namespace {

using namespace bench_fixtures;

template <class Server>
int run(bool burst, int count, size_t tokens) {
    Server server;
    if (server.client < 0) {
        std::fprintf(stderr, "no connection\n");
        return 1;
    }
    Bytes dm = make_dm(tokens);
    if (!burst) {
        Bytes echo(dm.size());
        for (int i = 0; i < count; ++i) {
            if (!write_all(server.client, dm.data(), dm.size()) || !read_all(server.client, echo.data(), echo.size())) {
                std::fprintf(stderr, "connection lost after %d round trips\n", i);
                return 1;
            }
        }
        return 0;
    }
    Bytes all;
    for (int i = 0; i < count; ++i) {
        all.insert(all.end(), dm.begin(), dm.end());
    }
    Bytes back(all.size());
    std::thread writer([&] { write_all(server.client, all.data(), all.size()); });
    bool ok = read_all(server.client, back.data(), back.size());
    writer.join();
    if (!ok || back != all) {
        std::fprintf(stderr, "the burst did not come back whole\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::strcmp(argv[1], "library") != 0 && std::strcmp(argv[1], "plain") != 0) ||
        (std::strcmp(argv[2], "trips") != 0 && std::strcmp(argv[2], "burst") != 0)) {
        std::fprintf(stderr, "usage: %s library|plain trips|burst COUNT TOKENS\n", argv[0]);
        return 2;
    }
    const bool burst = std::strcmp(argv[2], "burst") == 0;
    const int count = std::atoi(argv[3]);
    const long tokens = std::atol(argv[4]);
    if (count <= 0 || tokens < 0 || tokens > 32767) {
        std::fprintf(stderr, "COUNT must be positive and TOKENS from 0 to 32767\n");
        return 2;
    }
    if (std::strcmp(argv[1], "library") == 0) {
        return run<LibraryServer>(burst, count, static_cast<size_t>(tokens));
    }
    return run<PlainEchoServer>(burst, count, static_cast<size_t>(tokens));
}
