#!/usr/bin/env python3
"""Golden bytes of the camera order bodies and answer entries, built with
struct from the layout tables alone (not through the library), one line
per body: <name> <hex>. The C++ test builds the same values and compares."""
import struct


def s(text, size):
    b = text.encode()
    return b[:size - 1].ljust(size, b"\0")


def t(y, mo, d, h, mi, se):
    return struct.pack("<HHBBBBI", y, mo, d, h, mi, se, 0)


ID = 0x12340005
T1 = t(2024, 2, 29, 23, 59, 58)
T2 = t(2024, 3, 1, 0, 0, 1)
Z12 = b"\0" * 12
NAME = "rec/ch01/20240229-235958.h264"

g = {}
g["connect"] = struct.pack("<I", ID) + s("VendorId=1009,DevId=ABC", 512) + s("admin", 32) + \
    s("pw", 32) + struct.pack("<II", 7, 2)
g["connect_long"] = struct.pack("<I", ID) + s("x" * 600, 512) + s("u" * 40, 32) + \
    s("p" * 40, 32) + struct.pack("<II", 0, 0)
g["id_only"] = struct.pack("<I", ID)
g["id_word"] = struct.pack("<II", ID, 0x55)
g["id_word2"] = struct.pack("<III", ID, 4, 120)
g["open_realplay"] = struct.pack("<III", ID, 1, 0)
g["ptz"] = struct.pack("<IIIII", ID, 21, 1, 2, 3)
g["switch_channel"] = struct.pack("<IHH", ID, 3, 1)
g["quality_cap"] = struct.pack("<I", ID) + b"\0" * 228
g["query_recfile"] = struct.pack("<I", ID) + T1 + T2 + struct.pack("<II", 0xFF, 0)
g["query_file"] = struct.pack("<IIIII", ID, 1, 0, 2, 3) + bytes([1, 5, 15]) + b"\0" * 13 + \
    struct.pack("<i", 3) + T1 + T2 + struct.pack("<I", 0)
g["query_file_many_codes"] = struct.pack("<IIIII", ID, 0, 1, 0, 1) + bytes(range(1, 17)) + \
    struct.pack("<i", 16) + T1 + T2 + struct.pack("<I", 0)
g["start_play_recfile"] = struct.pack("<I", ID) + s(NAME, 128) + struct.pack("<I", 1) + T1 + T2
g["start_play_recfile_whole"] = struct.pack("<I", ID) + s(NAME, 128) + struct.pack("<I", 0) + Z12 + Z12
g["download_start"] = struct.pack("<I", ID) + s(NAME, 128) + struct.pack("<I", 1) + T1 + T2 + \
    struct.pack("<I", 0)
g["timesect"] = struct.pack("<I", ID) + T1 + T2
g["start_talk"] = struct.pack("<IIIIII", ID, 30, 8000, 16, 0, 1)
g["talk_data"] = struct.pack("<I", ID) + struct.pack("<16I", 1, 1234, 0, 0, 0, 0, 0, 0, 30, 16,
                                                     8000, 1, 0, 0, 0, 4) + b"\x01\x02\x03\x04"
g["p2p_port"] = struct.pack("<II", ID, 3) + b"abc"
g["get_config"] = struct.pack("<III", ID, 7, 0) + b"in"
g["set_config"] = struct.pack("<III", ID, 7, 2) + b"xy"
g["def_config"] = struct.pack("<IIII", ID, 1, 2, 0)
g["import_config"] = struct.pack("<II", ID, 0) + b"cfg"
g["modify_pwd"] = struct.pack("<I", ID) + s("admin", 32) + s("old", 32) + s("new", 32)
g["com_open"] = struct.pack("<7I", ID, 1, 2, 3, 4, 5, 6)
g["com_send"] = struct.pack("<IIII", ID, 1, 2, 3) + b"abc"
g["add_user"] = struct.pack("<I", ID) + s("bob", 32) + s("pw", 32) + struct.pack("<Ii", 0x0F, 3) + \
    struct.pack("<64I", *([1, 2, 3] + [0] * 61))
g["del_user"] = struct.pack("<I", ID) + s("bob", 32)
g["user_pop"] = struct.pack("<I", ID) + s("bob", 32) + struct.pack("<Ii", 5, 2) + \
    struct.pack("<64I", *([7, 8] + [0] * 62))
g["ver_info"] = struct.pack("<I", ID) + b"\0" * 24
g["requ_upgrade"] = struct.pack("<IHHII", ID, 0x0102, 0x0304, 0x05060708, 0)

# A device record-file entry and a 224-byte file entry, for the mappings.
g["rec_entry"] = s(NAME, 128) + struct.pack("<III", 3600, 123456789, 2) + T1 + T2 + \
    struct.pack("<HHI", 258, 7, 0xCAFE)
g["file_entry"] = s(NAME, 128) + struct.pack("<IIIII", 1, 0, 2, 3, 5) + T1 + T2 + \
    struct.pack("<4I", 60, 4096, 9, 10) + struct.pack("<III", 10, 1920, 1080) + \
    struct.pack("<HH", 25, 3) + struct.pack("<IIIII", 21, 8000, 16, 1, 2)
# The alarm record the transaction layer hands up.
g["alarm_record"] = struct.pack("<II", ID, 3) + T1 + struct.pack("<i", -5) + \
    s("Motion on channel 1", 64) + struct.pack("<II", 0x11, 0x22)

for name, data in g.items():
    print(name, data.hex())
