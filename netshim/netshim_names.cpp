// netshim's names and addresses: the local host name, resolving a host name to its IPv4 addresses,
// the dotted address form and the byte order of ports.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "netshim_internal.h"

using namespace netshim;

namespace {

// Parses one part of a dotted address at p and leaves p on the first character it did not take. A
// leading 0x or 0X means hexadecimal, a leading 0 means octal, and anything else is decimal. It
// fails when no digit starts the part, when a digit is too big for the base ("08" fails at the 8),
// or when the value passes 0xFFFFFFFF. The check runs after every digit, so value never gets near
// 64-bit overflow.
bool parse_part(const char*& p, uint64_t& value) {
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
        if (!isxdigit((unsigned char)*p)) {
            return false;
        }
    } else if (p[0] == '0') {
        // A lone "0" also takes this path and parses as zero, because p is not advanced and the
        // loop reads the 0 as a digit.
        base = 8;
    } else if (!isdigit((unsigned char)*p)) {
        return false;
    }
    value = 0;
    for (;; ++p) {
        int d;
        char c = *p;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        if (d >= base) {
            return false;
        }
        value = value * base + d;
        if (value > 0xFFFFFFFFu) {
            return false;
        }
    }
    return true;
}

// Holds the entry that nshm_gethostbyname returns. addr_list points into addrs, and entry points
// at name, aliases and addr_list, so a returned entry stays valid only until the same thread's
// next lookup refills it.
struct HostStorage {
    std::string name;
    std::vector<uint32_t> addrs;
    std::vector<char*> addr_list;
    char* aliases[1] = {nullptr};
    NSHM_HOSTENT entry = {};
};

// There is one store per thread, so lookups on different threads do not overwrite each other's
// entries.
thread_local HostStorage t_host;

// The local host's name, cut to size and always ended; false when the system gives none.
bool local_host_name(char* local, size_t size) {
    if (gethostname(local, size) != 0) {
        return false;
    }
    local[size - 1] = '\0';
    return true;
}

// The error code of a resolver failure.
int resolver_error(int rc) {
    // Any code not listed here, such as a system failure, becomes WSANO_RECOVERY.
    switch (rc) {
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
#ifdef EAI_NODATA
        case EAI_NODATA:
            return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return WSANO_DATA;
#endif
        default:
            return WSANO_RECOVERY;
    }
}

// The IPv4 addresses of the resolver's answer, each once, in the order given.
void keep_addresses(const addrinfo* res, std::vector<uint32_t>& addrs) {
    addrs.clear();
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // The length check keeps the cast below from reading past a short address. Entries of any
        // other family are skipped even though the hints ask only for IPv4.
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        uint32_t a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        // Duplicates are dropped by a linear scan. s_addr stays in network byte order, as the
        // resolver gave it.
        bool seen = false;
        for (uint32_t b : addrs) {
            seen = seen || a == b;
        }
        if (!seen) {
            addrs.push_back(a);
        }
    }
}

// The host entry over the kept name and addresses.
NSHM_HOSTENT* fill_entry(HostStorage& h) {
    // The list is rebuilt on every call because its pointers would dangle once keep_addresses
    // refills addrs. A final nullptr ends the list.
    h.addr_list.clear();
    for (uint32_t& a : h.addrs) {
        h.addr_list.push_back(reinterpret_cast<char*>(&a));
    }
    h.addr_list.push_back(nullptr);
    h.aliases[0] = nullptr;
    h.entry.h_name = &h.name[0];
    h.entry.h_aliases = h.aliases;
    h.entry.h_addrtype = NSHM_AF_INET;
    h.entry.h_length = 4;
    h.entry.h_addr_list = h.addr_list.data();
    return &h.entry;
}

}  // namespace

extern "C" {

// Reads into a 256-byte local buffer first, so a short caller buffer is never filled with a cut
// name. A name of 9 characters needs namelen 10 or more; anything less fails with WSAEFAULT.
int nshm_gethostname(char* name, int namelen) {
    if (!layer_started()) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || namelen <= 0) {
        return fail(WSAEFAULT);
    }
    char local[256];
    if (!local_host_name(local, sizeof local)) {
        return fail(WSAENETDOWN);
    }
    size_t len = std::strlen(local);
    if ((int)len + 1 > namelen) {
        return fail(WSAEFAULT);
    }
    std::memcpy(name, local, len + 1);
    return 0;
}

NSHM_HOSTENT* nshm_gethostbyname(const char* name) {
    if (!layer_started()) {
        return nullptr;
    }
    char local[256];
    // A null name looks up the local host's own name.
    if (name == nullptr) {
        if (!local_host_name(local, sizeof local)) {
            set_error(WSANO_RECOVERY);
            return nullptr;
        }
        name = local;
    }
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // AI_CANONNAME asks the resolver for the canonical name to use as h_name.
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        set_error(resolver_error(rc));
        return nullptr;
    }
    HostStorage& h = t_host;
    // This copy must come before freeaddrinfo, because ai_canonname belongs to res. When the
    // resolver gives no canonical name, the name as asked is used.
    h.name = (res->ai_canonname != nullptr) ? res->ai_canonname : name;
    keep_addresses(res, h.addrs);
    freeaddrinfo(res);
    if (h.addrs.empty()) {
        set_error(WSANO_DATA);
        return nullptr;
    }
    return fill_entry(h);
}

// Splits the text at dots into one to four parts. The last part fills every bit the earlier parts
// leave. The result is in network byte order, and any malformed text gives NSHM_INADDR_NONE.
uint32_t nshm_inet_addr(const char* cp) {
    if (cp == nullptr || *cp == '\0') {
        return NSHM_INADDR_NONE;
    }
    uint64_t parts[4];
    int count = 0;
    const char* p = cp;
    for (;;) {
        // The count check rejects a fifth part, as in "1.2.3.4.5". A trailing dot, as in "1.2.3.",
        // brings parse_part to the end of the text, where it fails.
        if (count == 4 || !parse_part(p, parts[count])) {
            return NSHM_INADDR_NONE;
        }
        ++count;
        if (*p == '.') {
            ++p;
            continue;
        }
        // Any other character after a part, such as a trailing space, rejects the whole text.
        if (*p != '\0') {
            return NSHM_INADDR_NONE;
        }
        break;
    }
    uint64_t value = 0;
    switch (count) {
        case 1:
            value = parts[0];
            break;
        case 2:
            if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return NSHM_INADDR_NONE;
            value = (parts[0] << 24) | parts[1];
            break;
        // Example: "10.1.258" gives parts 10, 1 and 258. Since 258 <= 0xFFFF, the value is 10<<24
        // | 1<<16 | 258 = 0x0A010102.
        case 3:
            if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return NSHM_INADDR_NONE;
            value = (parts[0] << 24) | (parts[1] << 16) | parts[2];
            break;
        default:
            for (int i = 0; i < 4; ++i) {
                if (parts[i] > 0xFF) return NSHM_INADDR_NONE;
            }
            value = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
            break;
    }
    return htonl((uint32_t)value);
}

uint16_t nshm_htons(uint16_t host_short) { return htons(host_short); }

uint16_t nshm_ntohs(uint16_t net_short) { return ntohs(net_short); }

}  // extern "C"
