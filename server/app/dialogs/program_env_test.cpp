// The program's env: the host's name and first IPv4 address through netshim are those the system and
// its resolver give (an IPv4 stream lookup, its first answer).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "program_env.h"

namespace arbitrix {
namespace {

// The first address of an IPv4 stream lookup, straight from the resolver; empty when it gives none.
std::string resolver_first_address(const char* host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0) return "";
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool converted = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    return converted ? text : "";
}

TEST(ProgramEnvTest, HostNameAndAddressAreTheResolversFirst) {
    const ServerEnv env = program_env();
    char name[1000] = {};
    ASSERT_EQ(env.host_name(name, sizeof name), 0);
    char system[1000] = {};
    ASSERT_EQ(::gethostname(system, sizeof system), 0);
    EXPECT_EQ(std::string(name), std::string(system));

    for (const std::string& host : {std::string(name), std::string("localhost"), std::string("127.0.0.1"),
                                    std::string("127.0.1.1"), std::string("0x7f.1")}) {
        SCOPED_TRACE(host);
        const std::string expected = resolver_first_address(host.c_str());
        char address[DOTTED_ADDRESS_BYTES] = {};
        const int result = env.host_address(host.c_str(), address, sizeof address);
        EXPECT_EQ(result == 0 ? std::string(address) : std::string(), expected);
        EXPECT_EQ(result == 0, !expected.empty());
    }
}

TEST(ProgramEnvTest, LookupsThatGiveNothing) {
    const ServerEnv env = program_env();
    char name[1000] = {};
    EXPECT_NE(env.host_name(name, 0), 0);
    EXPECT_NE(env.host_name(name, 1), 0);  // no room for any name
    char address[DOTTED_ADDRESS_BYTES] = {};
    EXPECT_NE(env.host_address("", address, sizeof address), 0);
    EXPECT_NE(env.host_address("no-such-host.invalid", address, sizeof address), 0);
    char tiny[7] = {};  // "1.2.3.4" and its terminator do not fit
    EXPECT_NE(env.host_address("127.0.0.1", tiny, sizeof tiny), 0);
}

}  // namespace
}  // namespace arbitrix
