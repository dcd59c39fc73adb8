#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora into corpus/<fuzzer>/: a few inputs that reach the interesting
paths at once (see fuzz_support.h and command_fuzzer.cpp for the input formats; the image fuzzer's
inputs are image files). Run it again after changing a format; the fuzz runs themselves never write
into these folders."""
import hashlib
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
END, ESC, ESC_END, ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD
EOF_MARK, SILENCE = b"\x80", b"\x81"
OPS = [0x00, 0x02, 0x03, 0x04, 0x08, 0x0D, 0x0F, 0x13]  # the command fuzzer's choice of opcodes


def slip(packet):
    out = bytearray([END])
    for b in packet:
        out += bytes([ESC, ESC_END]) if b == END else bytes([ESC, ESC_ESC]) if b == ESC else bytes([b])
    out.append(END)
    return bytes(out)


def chunk(data):
    """One or more chunk records carrying `data` (128 bytes at most per small record)."""
    out = bytearray()
    for i in range(0, len(data), 128):
        piece = data[i:i + 128]
        out.append(len(piece) - 1)
        out += piece
    return bytes(out)


def response(op, data, value=b"\0\0\0\0"):
    return bytes([0x01, op, len(data) & 0xFF, len(data) >> 8]) + value + data


def command_input(op, frames):
    """Frames mode: the opcode's index with bit 3 set, then each packet as a length byte and its bytes."""
    out = bytearray([OPS.index(op) | 8])
    for f in frames:
        out.append(len(f))
        out += f
    return bytes(out)


def command_raw(op, records):
    return bytes([OPS.index(op)]) + records


BOOT = b"ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 (DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n"
OK4 = b"\0\0\0\0"
SYNC_DATA = bytes([0x07, 0x07, 0x12, 0x20]) + bytes([0x55] * 32)

slip_decode = {
    "boot_text_then_frame": chunk(BOOT) + chunk(slip(bytes([0x01, END, 0x02]))),
    "frame_split_over_reads": b"".join(chunk(bytes([b])) for b in slip(bytes([0x01, END, ESC, 0x02]))),
    "two_frames_in_one_read": chunk(slip(b"\x01") + slip(b"\x02")),
    "bad_escape_then_frame": chunk(bytes([END, 0x01, ESC, 0x05, END, 0x03, END])),
    "end_of_file_and_silence": chunk(bytes([END, 0x01])) + EOF_MARK + chunk(bytes([0x02, END])) + SILENCE
    + chunk(bytes([END, 0x03])),
    # (0x95 - 0x81) * 16 = 320 bytes: more than one read buffer.
    "long_read": bytes([0x95]) + (slip(bytes(range(256))) + bytes([END, END]) + bytes(320))[:320],
    "sync_answers_together": chunk(b"".join(slip(response(0x08, OK4)) for _ in range(8))),
}

command = {
    "flash_begin_ok": command_input(0x02, [response(0x02, OK4)]),
    "rom_failure_in_four_status_bytes": command_input(0x02, [response(0x02, bytes([1, 7, 0, 0]))]),
    "two_status_bytes_failure": command_input(0x0D, [response(0x0D, bytes([1, 5]))]),
    "late_answer_then_the_right_one": command_input(0x0F, [response(0x08, OK4), b"\x01", response(0x0F, OK4)]),
    # 12 bytes whose size field says 10.
    "truncated": command_input(0x04, [bytes([0x01, 0x04, 10, 0]) + b"\0\0\0\0" + OK4]),
    "too_short_for_status": command_input(0x03, [response(0x03, b"")]),
    "read_only_gets_sync": command_input(0x00, [response(0x08, OK4)]),
    "payload_with_escapes": command_raw(0x13, chunk(BOOT[:40]) + EOF_MARK
                                        + chunk(slip(response(0x13, bytes([END, ESC]) * 16 + OK4)))),
    "only_empty_frames": command_raw(0x02, chunk(bytes([END, END]) * 60) + chunk(bytes([END, END]) * 60)),
    "bad_escape_first": command_raw(0x08, chunk(bytes([END, ESC, 0x05])) + chunk(slip(response(0x08, OK4)))),
}



def add_segments(out, segments):
    """Each segment (load address, length, data) after the header, zero padding up to the checksum byte
    that ends a 16-byte block, and that byte."""
    checksum = 0xEF
    for address, data in segments:
        out += address.to_bytes(4, "little") + len(data).to_bytes(4, "little") + data
        for b in data:
            checksum ^= b
    while len(out) % 16 != 15:
        out.append(0)
    out.append(checksum)


def image(segments, chip=0, hashed=False, mode=2, size_freq=0x20, entry=0x400D1234):
    """An application image as the receiver's bootloader reads it: the 24-byte header, each segment
    (load address, data), zero padding up to the checksum byte that ends a 16-byte block, and the
    SHA-256 of all that when `hashed`."""
    out = bytearray([0xE9, len(segments), mode, size_freq]) + entry.to_bytes(4, "little")
    out += bytes([0xEE, 0, 0, 0]) + chip.to_bytes(2, "little") + bytes([0]) + bytes(4) + bytes(4)
    out.append(1 if hashed else 0)
    add_segments(out, segments)
    if hashed:
        out += hashlib.sha256(bytes(out)).digest()
    return bytes(out)


def esp8266_image(segments, entry=0x40100004):
    """An ESP8266's image: its 8-byte header (no extended part), the segments from byte 8, padding and
    the checksum byte; no SHA-256."""
    out = bytearray([0xE9, len(segments), 0, 0x40]) + entry.to_bytes(4, "little")
    add_segments(out, segments)
    return bytes(out)


def text(value, width):
    return value.encode().ljust(width, b"\0")


# The application's description: magic, secure version, 8 reserved bytes, version, project, time,
# date, SDK version, then the rest of its 176 bytes.
DESCRIPTION = ((0xABCD5432).to_bytes(4, "little") + bytes(12) + text("2.4.1", 32) + text("quennick-receiver", 32)
               + text("10:00:00", 16) + text("Dec 15 2026", 16) + text("v5.1", 32) + bytes(32))
DROM = (0x3F400020, DESCRIPTION + bytes(range(40)))
IRAM = (0x40080000, bytes(range(7, 200, 3)))
DRAM = (0x3FFB0000, bytes([0xC0, 0xDB]) * 20)
IROM = (0x400D0020, bytes(range(100, 164)))
GOOD = image([DROM, IRAM, DRAM], hashed=True)
# The second-stage bootloader: every segment in the RAM it runs from, nothing mapped from flash.
BOOTLOADER = image([(0x3FFF0030, bytes(range(3, 99))), (0x40078000, bytes(range(50, 250))),
                    (0x40080400, bytes([0xC0]) * 30)], hashed=True, entry=0x4008064C)


def merged(app):
    """Bootloader, partition table 0x7000 bytes in (an entry opens 0xAA 0x50), application 0xF000 in;
    0xFF between them, as written for flashing at 0x1000."""
    table = bytes([0xAA, 0x50, 0x00, 0x00]) + (0x10000).to_bytes(4, "little") + (0x100000).to_bytes(4, "little")
    table += text("factory", 16) + bytes(4)
    out = BOOTLOADER.ljust(0x7000, b"\xff") + table
    return out.ljust(0xF000, b"\xff") + app


images = {
    "good_described_with_sha256": GOOD,
    "good_unhashed_no_description": image([IROM, DRAM]),
    "good_then_trailing_bytes": image([IROM]) + bytes([0xFF]) * 40,
    # 24 + 8 + 15 bytes: the checksum byte follows the data with no padding at all.
    "checksum_without_padding": image([(0x400D0020, bytes(range(1, 16)))]),
    "empty_segment": image([(0x40080000, b""), DRAM, IROM]),
    "bootloader": BOOTLOADER,
    "merged_for_0x1000": merged(GOOD),
    "merged_for_0x0": b"\xff" * 0x1000 + merged(GOOD),
    "hash_appended_2": GOOD[:23] + bytes([2]) + GOOD[24:],
    "ram_only_not_the_bootloader": image([IRAM, DRAM]),
    "for_esp32_s3": image([IRAM], chip=9),
    "segment_2_cut_short": image([IRAM, DRAM])[:24 + 8 + len(IRAM[1]) + 8 + 10],
    "checksum_off": image([IRAM, DRAM])[:-1] + bytes([image([IRAM, DRAM])[-1] ^ 0x20]),
    "sha256_off": GOOD[:-1] + bytes([GOOD[-1] ^ 0x01]),
    "sha256_cut_short": GOOD[:-5],
    "seventeen_segments": image([IRAM] * 17),
    "for_esp8266": esp8266_image([(0x40100000, bytes(range(0, 256, 2))), (0x3FFE8000, bytes([0xC0]) * 12)]),
}

for name, seeds in (("slip_decode", slip_decode), ("command", command), ("image", images)):
    folder = os.path.join(HERE, "corpus", name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for seed, data in seeds.items():
        with open(os.path.join(folder, seed), "wb") as f:
            f.write(data)
