#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets in fuzz/tokens and fuzz/game.

Every seed is a real message (or a rule file) in the input layout its target documents: a few leading
option bytes, then the message's tokens, two bytes each in host (little-endian) order. Messages are
written here in their text form and encoded with the token names of server/tokens/token_list.inc and,
for the small variant, the names of its .rem file.

Run from anywhere:  python3 fuzz/tokens/make_seeds.py
"""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.path.join(ROOT, "data")


def fixed_names():
    names = {"(": 0x4000, ")": 0x4001}
    pattern = re.compile(r'ARBITRIX_TOKEN\(\s*\w+\s*,\s*(0x[0-9A-Fa-f]+)\s*,\s*"([A-Z]{3})"\s*\)')
    with open(os.path.join(ROOT, "server", "tokens", "token_list.inc")) as f:
        for value, name in pattern.findall(f.read()):
            names[name] = int(value, 16)
    return names


def variant_names(variant):
    names = {k: v for k, v in fixed_names().items() if not (v >> 8 == 0x41 or 0x50 <= v >> 8 <= 0x57)}
    with open(os.path.join(DATA, "variants", variant + ".rem")) as f:
        lines = f.read().split("\n")
    for line in lines[1:int(lines[0]) + 1]:
        value, name = line.split(":", 1)
        names[name.strip().upper()] = int(value, 16)
    return names


def tokens(text, names):
    """The tokens of a message text: names, brackets, numbers and quoted text."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c.isspace():
            i += 1
        elif c in "()":
            out.append(names[c])
            i += 1
        elif c == "'":
            end = text.index("'", i + 1)
            out.extend(0x4B00 | ord(ch) for ch in text[i + 1:end])
            i = end + 1
        elif c == "-" or c.isdigit():
            j = i + 1
            while j < len(text) and text[j].isdigit():
                j += 1
            out.append(int(text[i:j]) & 0x3FFF)
            i = j
        else:
            out.append(names[text[i:i + 3].upper()])
            i += 3
    return out


def raw(token_list):
    return b"".join(struct.pack("<H", t) for t in token_list)


VOCAB_EXTRAS = [0x0000, 0x0001, 0x0007, 0x076D, 0x3FFF, 0x2000, 0x1FFF, 0x4B41, 0x4B27,
                0x4B00, 0x4602, 0x460E, 0x5FFF, 0x5800, 0x41FF, 0x50FF]


def words(token_list):
    """The tokens as vocabulary bytes (vocabulary_tokens in fuzz_support.h), for the standard names."""
    vocab = sorted(v for v in STD.values() if v not in (0x4000, 0x4001)) + VOCAB_EXTRAS
    index = {v: i for i, v in enumerate(vocab)}
    return bytes(0xE0 if t == 0x4000 else 0xF0 if t == 0x4001 else index[t] for t in token_list)


def file_text(relative):
    with open(os.path.join(DATA, relative)) as f:
        return " ".join(line.strip() for line in f.read().split("\n"))


def write(target_dir, name, data):
    os.makedirs(target_dir, exist_ok=True)
    with open(os.path.join(target_dir, name), "wb") as f:
        f.write(data)


STD = fixed_names()

MESSAGES = {
    "nme": "NME ( 'Diplomat' ) ( '1.0' )",
    "obs": "OBS",
    "iam": "IAM ( ENG ) ( 1234 )",
    "yes_map": "YES ( MAP ( 'standard' ) )",
    "hst": "HST ( SPR 1901 )",
    "tme": "TME ( 60 )",
    "adm": "ADM ( 'Operator' ) ( 'Game starts soon' )",
    "sub_moves": "SUB ( ( ENG FLT LON ) MTO NTH ) ( ( ENG AMY LVP ) MTO YOR ) ( ( ENG FLT EDI ) HLD )",
    "sub_coast": "SUB ( ( RUS FLT ( STP SCS ) ) MTO GOB ) ( ( RUS FLT SEV ) MTO ( BUL ECS ) )",
    "sub_support": "SUB ( ( AUS AMY VIE ) SUP ( AUS AMY BUD ) MTO GAL ) ( ( AUS FLT TRI ) SUP ( AUS AMY VIE ) )",
    "sub_convoy": "SUB ( ( ENG FLT NTH ) CVY ( ENG AMY YOR ) CTO NWY ) "
                  "( ( ENG AMY YOR ) CTO NWY VIA ( NTH ) ) ( ( ENG FLT NWG ) CVY ( ENG AMY YOR ) CTO NWY )",
    "sub_convoy_ita": "SUB ( ( ITA FLT ION ) CVY ( ITA AMY APU ) CTO TUN ) ( ( ITA AMY APU ) CTO TUN VIA ( ION ) ) "
                      "( ( FRA FLT MAO ) SUP ( ENG FLT NTH ) MTO ECH ) ( ( TUR FLT ANK ) SUP ( TUR AMY ARM ) MTO SEV )",
    "not_sub": "NOT ( SUB ( ( ENG FLT LON ) MTO NTH ) )",
    "drw": "DRW ( AUS ENG FRA )",
    "snd_peace": "SND ( FRA GER ) ( PRP ( PCE ( ENG FRA GER ) ) )",
    "snd_xdo": "SND ( FRA ) ( PRP ( XDO ( ( ENG FLT LON ) MTO ECH ) ) )",
    "snd_and": "SND ( FRA ) ( PRP ( AND ( PCE ( ENG FRA ) ) ( DMZ ( ENG FRA ) ( ECH NTH ) ) ) )",
    "snd_iff": "SND ( GER ) ( IFF ( PCE ( ENG GER ) ) THN ( YES ( PRP ( ALY ( ENG GER ) VSS ( FRA ) ) ) ) "
               "ELS ( REJ ( PRP ( DRW ) ) ) )",
    "snd_text": "SND ( ITA ) ( 'free text' )",
    "unbalanced": "NME ( 'x'",
}


def token_seq_seeds():
    d = os.path.join(HERE, "corpus", "token_seq")
    for name, text in MESSAGES.items():
        if name == "unbalanced":
            data = raw(tokens("NME ( 'x' ) )", STD)[:-1]) + struct.pack("<H", 0x4000)
        else:
            data = raw(tokens(text, STD))
        write(d, name, bytes([7, 0x31]) + data)
    write(d, "numbers", bytes([1, 2]) + raw([0x3FFF, 0x2000, 0x1FFF, 0, 0x5FFF, 0x4602]))


def token_text_seeds():
    d = os.path.join(HERE, "corpus", "token_text")
    for name, text in MESSAGES.items():
        write(d, name, text.encode())
    write(d, "quotes", b"'it''s' 'ab' 'cd' NMEOBS")
    write(d, "numbers", b"-5 9000 16384 - -8192 8191")
    write(d, "standard_mdf", file_text("variants/standard.mdf").encode())


def syntax_check_seeds():
    d = os.path.join(HERE, "corpus", "syntax_check")
    levels = {"snd_peace": 2, "snd_xdo": 3, "snd_and": 4, "snd_iff": 9, "snd_text": 13}
    for name, text in MESSAGES.items():
        if name == "unbalanced":
            continue
        write(d, name, bytes([levels.get(name, 0)]) + raw(tokens(text, STD)))
    for name in ("sub_moves", "sub_coast", "sub_convoy", "not_sub", "drw", "snd_peace", "snd_and", "snd_iff"):
        level = levels.get(name, 0)
        write(d, "words_" + name, bytes([0x40 | level]) + words(tokens(MESSAGES[name], STD)))
    deep = "NOT ( " * 70 + "GOF" + " )" * 70
    write(d, "deep_nesting", bytes([0]) + raw(tokens(deep, STD)))
    # Press that the grammar follows down past the nesting limit (level 10).
    write(d, "deep_press", bytes([2]) + raw(tokens(
        "SND ( FRA ) ( PRP ( " + "NOT ( " * 70 + "DRW" + " )" * 70 + " ) )", STD)))
    write(d, "words_deep_press", bytes([0x40 | 9]) + words(tokens(
        "SND ( FRA ) ( " + "PRP ( NOT ( " * 30 + "DRW" + " ) )" * 30 + " )", STD)))
    many = "SUB " + " ".join("( ( RUS AMY MOS ) MTO %s )" % p for p in ["STP", "LVN", "UKR", "SEV", "WAR"] * 8)
    write(d, "long_sub", bytes([0]) + raw(tokens(many, STD)))
    grammars = {
        "grammar_string": ("00 0 NME [sub01] [sub01]\n01 0 [string]\n", "NME ( 'ab' ) ( 12 )"),
        "grammar_repeat": ("00 0 SUB [repeat] [number] NME\n", "SUB 1 2 NME"),
        "grammar_crlf": ("; rules\r\n00 5 NME [sub01] [sub01] ; two names\r\n01 -1 [string]", "NME ( 'ab' ) ( 'cd' )"),
        "grammar_token": ("00 0 HLO [token01] [any]\n01 0 [province]\n01 0 [sub02]\n02 -1 [cat42] [cat46]\n",
                          "HLO ( AMY NCS ) 1 ( 2 )"),
    }
    for name, (rules, text) in grammars.items():
        write(d, name, bytes([0x81]) + rules.encode() + b"\0" + raw(tokens(text, STD)))


RETREAT_ORDERS = {
    "sum_retreat": "( ( AUS AMY GAL ) RTO BOH ) ( ( TUR FLT BLA ) RTO CON ) ( ( GER FLT HOL ) DSB )",
    "sum_coast": "( ( RUS FLT ( STP SCS ) ) RTO FIN ) ( ( FRA AMY BUR ) RTO MUN )",
}
WINTER_ORDERS = {
    "win_builds": "( ( FRA FLT BRE ) BLD ) ( ( FRA AMY PAR ) BLD ) ( FRA WVE ) ( FRA WVE )",
    "win_coast": "( ( RUS FLT STP ) BLD ) ( ( RUS FLT ( STP NCS ) ) REM ) ( ( RUS AMY WAR ) REM )",
}


def game_seeds():
    game = os.path.join(ROOT, "fuzz", "game")
    d = os.path.join(game, "corpus", "game_loaders")
    small = variant_names("small")
    write(d, "standard_mdf", bytes([0, 0]) + raw(tokens(file_text("variants/standard.mdf"), STD)))
    write(d, "words_standard_mdf", bytes([0 | 16, 0]) + words(tokens(file_text("variants/standard.mdf"), STD)))
    write(d, "words_standard_now", bytes([2 | 16, 0]) + words(tokens(file_text("variants/standard.now"), STD)))
    write(d, "standard_sco", bytes([1, 0]) + raw(tokens(file_text("variants/standard.sco"), STD)))
    write(d, "standard_now", bytes([2, 0]) + raw(tokens(file_text("variants/standard.now"), STD)))
    write(d, "retreat_now", bytes([2 | 8, 0]) + raw(tokens(
        "NOW ( SUM 1901 ) ( AUS AMY GAL ) ( RUS FLT BLA ) ( AUS AMY GAL MRT ( BOH BUD ) ) "
        "( TUR FLT BLA MRT ( CON ) ) ( RUS FLT ( STP SCS ) MRT ( ) )", STD)))
    mdf = tokens(file_text("variants/small.mdf"), small)
    now = tokens(file_text("variants/small.now"), small)
    cut = len(mdf) * 256 // (len(mdf) + len(now)) + 1
    write(d, "small_mdf_now", bytes([3 | 8, min(cut, 255)]) + raw(mdf + now))

    d = os.path.join(game, "corpus", "sub_orders")
    movement = [("sub_moves", 1), ("sub_coast", 5), ("sub_support", 0), ("sub_convoy", 1), ("sub_convoy_ita", 4)]
    for key, power in movement:
        body = tokens(MESSAGES[key], STD)[1:]  # the target puts SUB in front
        write(d, "spr_" + key, bytes([0 | 8, power]) + raw(body))
        write(d, "fal_aoa_" + key, bytes([2 | 32, power]) + raw(body))
        write(d, "fal_" + key, bytes([2 | 8, power]) + raw(body))
    for key, text in RETREAT_ORDERS.items():
        write(d, key, bytes([1 | 8, 0]) + raw(tokens(text, STD)))
        write(d, key + "_aut", bytes([3, 5]) + raw(tokens(text, STD)))
    for key, text in WINTER_ORDERS.items():
        power = 2 if "builds" in key else 5
        write(d, key, bytes([4 | 8, power]) + raw(tokens(text, STD)))
        write(d, key + "_aoa", bytes([4, power]) + raw(tokens(text, STD)))
    for key, power in movement:
        write(d, "words_spr_" + key, bytes([0 | 8 | 64, power]) + words(tokens(MESSAGES[key], STD)[1:]))
        write(d, "words_fal_" + key, bytes([2 | 8 | 64, power]) + words(tokens(MESSAGES[key], STD)[1:]))
    write(d, "words_sum", bytes([1 | 8 | 64, 0]) + words(tokens(RETREAT_ORDERS["sum_retreat"], STD)))
    write(d, "words_win", bytes([4 | 8 | 64, 2]) + words(tokens(WINTER_ORDERS["win_builds"], STD)))
    write(d, "whole_not_sub", bytes([0 | 16, 1]) + raw(tokens("NOT ( SUB )", STD)))


def main():
    token_seq_seeds()
    token_text_seeds()
    syntax_check_seeds()
    game_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
