/*
 * zrpclog.h - binary connection logs: one file per socket slot, named "%08x_%04x.clg" from the
 * elapsed-time clock and the slot index, holding one record per send or receive call:
 * u32 time (ms), u16 direction (6 sent, 5 received), i32 count (the call's result), then count
 * bytes when count is not -1. All numbers in host byte order, unaligned.
 */
#ifndef ZRPCLOG_H
#define ZRPCLOG_H

#include <stdint.h>

#include "zrprec.h"

#define ZRP_CLOG_DIRECTION_SENT 6
#define ZRP_CLOG_DIRECTION_RECEIVED 5
#define ZRP_CLOG_RECORD_HEADER 10

/* Builds the file name of a log opened at clock time for slot index (at least 18 bytes). */
void zrp_connection_log_name(char* name, size_t size, uint32_t time, int index);

int zrp_connection_log_open(ZRP_THREAD_DATA* data, int index);
void zrp_connection_log_send(ZRP_THREAD_DATA* data, int index, int sent, const uint8_t* data_sent);
void zrp_connection_log_recv(ZRP_THREAD_DATA* data, int index, int received, const uint8_t* data_recvd);
void zrp_connection_log_close(ZRP_THREAD_DATA* data, int index);

#endif /* ZRPCLOG_H */
