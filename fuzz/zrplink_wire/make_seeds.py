#!/usr/bin/env python3
"""Writes the seed corpora of zrplink_wire_fuzz (corpus/wire) and zrplink_loopback_fuzz (corpus/loopback);
the input layouts are described at the top of wire_fuzz.cpp and loopback_fuzz.cpp."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "wire")
LOOPBACK = os.path.join(HERE, "corpus", "loopback")

STRING, HOST, PKD, RAW = 0, 1, 2, 3


def flags(client=False, rep=RAW, sends=0, close_with_data=False, trace=False, reset=False):
    return ((1 if client else 0) | rep << 1 | sends << 3 | (0x20 if close_with_data else 0) |
            (0x40 if trace else 0) | (0x80 if reset else 0))


def msg(kind, body=b""):
    return struct.pack(">BBH", kind, 0, len(body)) + body


def dm(*tokens):
    return msg(2, struct.pack(">%dH" % len(tokens), *tokens))


def rm(*items):
    return msg(1, b"".join(struct.pack(">H", t) + name.encode() + b"\0" for t, name in items))


IM = msg(0, struct.pack(">HH", 1, 0x6C29))
FM = msg(3)
# NME ( 'a' 'b' ) ( 'v' '1' ), OBS, a DM of no tokens, SUB ( ( AUS AMY VIE ) HLD )
DMS = [dm(0x4811, 0x4000, 0x4B61, 0x4B62, 0x4001, 0x4000, 0x4B76, 0x4B31, 0x4001),
       dm(0x4815), dm(),
       dm(0x4818, 0x4000, 0x4000, 0x4100, 0x4200, 0x553C, 0x4001, 0x4320, 0x4001)]
RM_STD = rm((0x4100, "AUS"), (0x4101, "ENG"), (0x5500, "BOH"), (0x553C, "VIE"))


def seed(name, head, stream, reads=()):
    data = bytes([head, 0, len(reads)]) + bytes(r - 1 for r in reads) + stream
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


os.makedirs(OUT, exist_ok=True)
seed("server_handshake_raw", flags(), IM + b"".join(DMS) + FM)
seed("server_handshake_host_order", flags(rep=HOST), IM + b"".join(DMS))
seed("server_handshake_string", flags(rep=STRING), IM + b"".join(DMS))
seed("server_handshake_pkd", flags(rep=PKD), IM + b"".join(DMS))
seed("server_reads_3_5_2", flags(), IM + dm(0x4815, 0x4000, 0x4001), reads=(8, 3, 5, 2))
seed("server_one_byte_reads", flags(rep=HOST), IM + DMS[0] + DMS[1], reads=(1,))
seed("server_short_sends", flags(sends=1), IM + DMS[1] + IM, reads=(8, 6))
seed("server_send_reset", flags(sends=3), IM + DMS[1])
seed("server_close_with_data", flags(close_with_data=True), IM + DMS[1] + DMS[2] + DMS[3])
seed("server_im_wrong_endian", flags(), msg(0, b"\x00\x01\x29\x6c"))
seed("server_im_wrong_version", flags(), msg(0, b"\x00\x02\x6c\x29"))
seed("server_dm_before_im", flags(), DMS[1] + IM)
seed("server_odd_dm", flags(), IM + msg(2, b"\x48\x15\x00"))
seed("server_type_9_then_dm", flags(), IM + msg(9, b"xyz") + DMS[1])
seed("client_handshake_raw", flags(client=True), RM_STD + b"".join(DMS) + FM)
seed("client_handshake_string", flags(client=True, rep=STRING), RM_STD + b"".join(DMS))
seed("client_handshake_pkd", flags(client=True, rep=PKD), RM_STD + b"".join(DMS))
seed("client_handshake_host_order", flags(client=True, rep=HOST), RM_STD + DMS[0], reads=(5, 7, 1))
seed("client_rm_repeated", flags(client=True), RM_STD + RM_STD)
seed("client_rm_13_bytes", flags(client=True), msg(1, b"\x41\x00AUS\x00\x41\x01ENG\x00x"))
seed("client_short_sends", flags(client=True, sends=2), RM_STD + DMS[1], reads=(3,))
seed("server_traced", flags(trace=True), IM + DMS[0] + msg(9) + msg(2, b"x"))
seed("client_traced_string", flags(client=True, rep=STRING, trace=True), RM_STD + DMS[0] + FM)
seed("server_reset_at_end", flags(reset=True), IM + DMS[1] + msg(2, b"\x48"))
seed("client_reset_with_data", flags(client=True, reset=True, close_with_data=True), RM_STD + DMS[1] + DMS[2])
seed("client_em", flags(client=True, rep=STRING), RM_STD + msg(4, b"\x00\x09"))
# A connection closed in error while its writes wait for room: its EM goes out from a closing place;
# and the same where the peer resets, which ends the closing place with what was still queued.
seed("server_error_while_sends_wait", flags(sends=1), IM + DMS[1] + IM, reads=(7, 5))
seed("client_error_while_sends_wait_reset", flags(client=True, rep=HOST, sends=1, reset=True),
     RM_STD + msg(0, b"\x00\x01\x6c\x29"))


CLOSE, RESET, HALF_CLOSE = 1, 2, 3


def loopback(name, stream, pieces=(), pause=False, ending=0, cut=31):
    """ending: how the peer ends the connection early (0: it does not), after cut pieces."""
    head = (1 if pause else 0) | (ending << 1) | ((cut << 3) if ending else 0)
    data = bytes([head, len(pieces)]) + bytes(p - 1 for p in pieces) + stream
    with open(os.path.join(LOOPBACK, name), "wb") as f:
        f.write(data)


os.makedirs(LOOPBACK, exist_ok=True)
loopback("handshake_and_dms", IM + b"".join(DMS) + FM)
loopback("pieces_3_5_2", IM + dm(0x4815, 0x4000, 0x4001), pieces=(8, 3, 5, 2), pause=True)
loopback("im_wrong_magic", msg(0, b"\x00\x01\x12\x34") + DMS[1])
loopback("im_repeated", IM + DMS[1] + IM)
loopback("rm_to_server", IM + RM_STD)
loopback("type_9_then_dm", IM + msg(9, b"xyz") + DMS[1])
# The peer leaves while the application's answers are queued: each DM's first token asks for
# 1 + (high byte & 7) answers of (low byte x 128) tokens, and then a final message when bit 3 of the
# high byte is set.
ASK = dm(0x0780, 0x4815) + dm(0x0340, 0x4815)
loopback("close_while_answers_queued", IM + ASK * 3, ending=CLOSE)
loopback("reset_while_answers_queued", IM + ASK * 3, ending=RESET)
loopback("half_close_while_answers_queued", IM + ASK * 3, ending=HALF_CLOSE)
loopback("reset_while_final_message_queued", IM + dm(0x0F80) + ASK, ending=RESET)
loopback("reset_between_pieces", IM + ASK * 4, pieces=(8, 10, 6), ending=RESET, cut=3)
