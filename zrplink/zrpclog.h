/*
 * zrpclog.h - binary connection logs: one file per connection, named "%08x_%04x.clg" from the
 * elapsed-time clock when it was opened and the slot index, holding one record per send or
 * receive call: u32 time (ms), u16 direction (6 sent, 5 received), i32 count (the call's result),
 * then count bytes when count is not -1. All numbers in host byte order, unaligned.
 *
 * The disk the logs take is bounded whatever the peers do. A log file rolls over before a record
 * would take it past ZRP_CLOG_FILE_LIMIT: it becomes the backup (its name followed by ".bak",
 * replacing an older backup) and a new file is begun under its name, so one connection's log
 * holds at most twice the limit. Of the logs this run has closed the last ZRP_CLOG_KEEP_CLOSED
 * are kept; past that the oldest goes, with its backup.
 */
#ifndef ZRPCLOG_H
#define ZRPCLOG_H

#include <stdint.h>

#include "zrprec.h"

#define ZRP_CLOG_DIRECTION_SENT 6
#define ZRP_CLOG_DIRECTION_RECEIVED 5
#define ZRP_CLOG_RECORD_HEADER 10

/* The most bytes of one log file: 16 MiB, so a connection's log holds at most 32 MiB. */
#define ZRP_CLOG_FILE_LIMIT (16u * 1024u * 1024u)
/* The suffix of a log's backup file. */
#define ZRP_CLOG_BACKUP_SUFFIX ".bak"

/* Builds the file name of a log opened at clock time for slot index (at least 18 bytes). */
void zrp_connection_log_name(char* name, size_t size, uint32_t time, int index);

/* Opens the log of the connection on slot index (its control block's log_file). 1 when open. */
int zrp_connection_log_open(ZRP_THREAD_DATA* data, int index);
void zrp_connection_log_send(ZRP_THREAD_DATA* data, int index, int sent, const uint8_t* data_sent);
void zrp_connection_log_recv(ZRP_THREAD_DATA* data, int index, int received, const uint8_t* data_recvd);
/* Closes the slot's log and counts it among the run's closed logs (the oldest past
 * ZRP_CLOG_KEEP_CLOSED deleted). */
void zrp_connection_log_close(ZRP_THREAD_DATA* data, int index);

#endif /* ZRPCLOG_H */
