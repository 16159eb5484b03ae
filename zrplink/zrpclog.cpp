// Binary connection logs: every block of bytes handed to or returned by a slot's send and
// receive calls, stamped with the elapsed-time clock; each connection's log size-limited, and the
// run's closed logs limited in number.
#include "zrpclog.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "osklfile.h"
#include "osktime.h"
#include "zrptrace.h"

void zrp_connection_log_name(char* name, size_t size, uint32_t time, int index) {
    snprintf(name, size, "%08x_%04x.clg", static_cast<unsigned>(time), static_cast<unsigned>(index));
}

// The name of a log's backup file.
static void zrp_connection_log_backup_name(char* backup, size_t size, const char* name) {
    snprintf(backup, size, "%s%s", name, ZRP_CLOG_BACKUP_SUFFIX);
}

// Takes name off the run's closed logs, when it is there (a log opened again).
static void zrp_connection_log_reopened(ZRP_THREAD_DATA* data, const char* name) {
    for (uint32_t i = 0; i < data->closed_log_count; ++i) {
        if (strcmp(data->closed_logs[i], name) == 0) {
            memmove(data->closed_logs[i], data->closed_logs[i + 1], (data->closed_log_count - i - 1) * 32u);
            --data->closed_log_count;
            return;
        }
    }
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
    const int again = strcmp(name, data->log_names[index]) == 0;
    cb->log_file = osk_file_open_private(name, again ? "ab" : "wb");
    int ok = cb->log_file != nullptr;
    if (ok) {
        memcpy(data->log_names[index], name, sizeof name);
        memcpy(cb->log_name, name, sizeof name);
        struct stat st;
        cb->log_size = again && fstat(fileno(cb->log_file), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0u;
        if (again) {
            zrp_connection_log_reopened(data, name);
        }
    }
    ZRP_TRACE("RET - Success? %d", ok);
    return ok;
}

// Rolls the log over when a record of size bytes would take it past its limit: the file becomes
// the backup and a new one is begun. Without a new file the connection logs no more.
static void zrp_connection_log_make_room(ZRP_SOCKET_CB* cb, uint32_t size) {
    if (cb->log_size == 0 || cb->log_size + size <= ZRP_CLOG_FILE_LIMIT) {
        return;
    }
    char backup[sizeof cb->log_name + sizeof ZRP_CLOG_BACKUP_SUFFIX];
    zrp_connection_log_backup_name(backup, sizeof backup, cb->log_name);
    fclose(cb->log_file);
    remove(backup);
    rename(cb->log_name, backup);
    cb->log_file = osk_file_open_private(cb->log_name, "wb");
    cb->log_size = 0;
}

// A record goes to the file with one call (header and bytes gathered), so that it is there when the
// call returns; the stream's own buffer is never used.
static void zrp_connection_log_record(ZRP_SOCKET_CB* cb, uint16_t direction, int count, const uint8_t* bytes) {
    uint32_t size = ZRP_CLOG_RECORD_HEADER + static_cast<uint32_t>(count > 0 ? count : 0);
    zrp_connection_log_make_room(cb, size);
    if (cb->log_file == nullptr) {
        return;
    }
    uint8_t head[ZRP_CLOG_RECORD_HEADER];
    uint32_t time = osk_time_elapsed_get();
    int32_t count32 = count;
    memcpy(head, &time, 4);
    memcpy(head + 4, &direction, 2);
    memcpy(head + 6, &count32, 4);
    iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(bytes), count > 0 ? static_cast<size_t>(count) : 0}};
    int used = parts[1].iov_len > 0 ? 2 : 1;
    iovec* next = parts;
    const int fd = fileno(cb->log_file);
    while (used > 0) {
        ssize_t n = writev(fd, next, used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a log that cannot be written is not acted on
        }
        cb->log_size += static_cast<uint32_t>(n);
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
    zrp_connection_log_record(data->socket_cb[index], ZRP_CLOG_DIRECTION_SENT, sent, data_sent);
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
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    zrp_connection_log_record(cb, ZRP_CLOG_DIRECTION_RECEIVED, received, data_recvd);
    if (received == -1) {
        ZRP_TRACE("An error occurred - no data received");
    } else if (cb->log_file != nullptr) {
        fflush(cb->log_file);
    }
}

void zrp_connection_log_close(ZRP_THREAD_DATA* data, int index) {
    ZRP_TRACE_FUNCTION("zrp_connection_log_close");
    ZRP_TRACE("IN     data      = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index     = %d", index);
    ZRP_SOCKET_CB* cb = data->socket_cb[index];
    if (cb->log_file != nullptr) {
        fclose(cb->log_file);
        cb->log_file = nullptr;
    }
    // The run keeps the logs of its last closed connections; the oldest one goes first.
    if (data->closed_log_count == ZRP_CLOG_KEEP_CLOSED) {
        char backup[sizeof data->closed_logs[0] + sizeof ZRP_CLOG_BACKUP_SUFFIX];
        zrp_connection_log_backup_name(backup, sizeof backup, data->closed_logs[0]);
        remove(data->closed_logs[0]);
        remove(backup);
        zrp_connection_log_reopened(data, data->closed_logs[0]);
    }
    memcpy(data->closed_logs[data->closed_log_count++], cb->log_name, sizeof cb->log_name);
}
