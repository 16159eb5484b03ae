// Binary connection logs: every block of bytes handed to or returned by a slot's send and
// receive calls, stamped with the elapsed-time clock.
#include "zrpclog.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#include "osklfile.h"
#include "osktime.h"
#include "zrptrace.h"

void zrp_connection_log_name(char* name, size_t size, uint32_t time, int index) {
    snprintf(name, size, "%08x_%04x.clg", static_cast<unsigned>(time), static_cast<unsigned>(index));
}

int zrp_connection_log_open(ZRP_THREAD_DATA* data, int index) {
    ZRP_TRACE_FUNCTION("zrp_connection_log_open");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    char name[32];
    zrp_connection_log_name(name, sizeof name, osk_time_elapsed_get(), index);
    // A slot reused within the same millisecond gets the same name: go on writing the file of the
    // connection before rather than truncating it. The log holds every byte exchanged, passcodes
    // among them, so only its owner may read it.
    const char* mode = strcmp(name, data->log_names[index]) == 0 ? "ab" : "wb";
    cb->log_file = osk_file_open_private(name, mode);
    int ok = cb->log_file != nullptr;
    if (ok) {
        memcpy(data->log_names[index], name, sizeof name);
    }
    ZRP_TRACE("RET - Success? %d", ok);
    return ok;
}

// A record goes to the file with one call (header and bytes gathered), so that it is there when the
// call returns; the stream's own buffer is never used.
static void zrp_connection_log_record(FILE* file, uint16_t direction, int count, const uint8_t* bytes) {
    uint8_t head[ZRP_CLOG_RECORD_HEADER];
    uint32_t time = osk_time_elapsed_get();
    int32_t count32 = count;
    memcpy(head, &time, 4);
    memcpy(head + 4, &direction, 2);
    memcpy(head + 6, &count32, 4);
    iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(bytes), count > 0 ? static_cast<size_t>(count) : 0}};
    int used = parts[1].iov_len > 0 ? 2 : 1;
    iovec* next = parts;
    const int fd = fileno(file);
    while (used > 0) {
        ssize_t n = writev(fd, next, used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a log that cannot be written is not acted on
        }
        // What a short write left: the rest of the part it ended in, and the parts after it.
        size_t done = static_cast<size_t>(n);
        while (used > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --used;
        }
        if (used > 0) {
            next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

void zrp_connection_log_send(ZRP_THREAD_DATA* data, int index, int sent, const uint8_t* data_sent) {
    ZRP_TRACE_FUNCTION("zrp_connection_log_send");
    ZRP_TRACE("IN     data      = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index     = %d", index);
    ZRP_TRACE("IN     sent      = %d", sent);
    ZRP_TRACE("IN     data_sent = %p", static_cast<const void*>(data_sent));
    FILE* file = data->socket_cb[index]->log_file;
    zrp_connection_log_record(file, ZRP_CLOG_DIRECTION_SENT, sent, data_sent);
    if (sent == -1) {
        ZRP_TRACE("An error occurred - no data sent");
    }
}

void zrp_connection_log_recv(ZRP_THREAD_DATA* data, int index, int received, const uint8_t* data_recvd) {
    ZRP_TRACE_FUNCTION("zrp_connection_log_recv");
    ZRP_TRACE("IN     data       = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index      = %d", index);
    ZRP_TRACE("IN     received   = %d", received);
    ZRP_TRACE("IN     data_recvd = %p", static_cast<const void*>(data_recvd));
    FILE* file = data->socket_cb[index]->log_file;
    zrp_connection_log_record(file, ZRP_CLOG_DIRECTION_RECEIVED, received, data_recvd);
    if (received == -1) {
        ZRP_TRACE("An error occurred - no data received");
    } else {
        fflush(file);
    }
}

void zrp_connection_log_close(ZRP_THREAD_DATA* data, int index) {
    ZRP_TRACE_FUNCTION("zrp_connection_log_close");
    ZRP_TRACE("IN     data      = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index     = %d", index);
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    fclose(cb->log_file);
    cb->log_file = nullptr;
}
