#!/usr/bin/env python3
"""Free runs of a FAT image read from its first FAT: fat_gaps.py IMAGE FROM_LCN
prints "gaps_from free_outside_last_from free_from" for the runs that begin at or after FROM_LCN
(LCN = cluster - 2): their number, the free clusters there outside the last run and all free
clusters there."""
import struct, sys

with open(sys.argv[1], "rb") as f:
    boot = f.read(512)
    sector, per_cluster, reserved, fats, root_entries, total16 = struct.unpack_from("<HBHBHH", boot, 11)
    fat16_size = struct.unpack_from("<H", boot, 22)[0]
    total32, fat32_size = struct.unpack_from("<II", boot, 32)
    total = total16 or total32
    fat_size = fat16_size or fat32_size
    root_sectors = (root_entries * 32 + sector - 1) // sector
    clusters = (total - reserved - fats * fat_size - root_sectors) // per_cluster
    f.seek(reserved * sector)
    fat = f.read(fat_size * sector)
bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32

def entry(c):
    if bits == 32:
        return struct.unpack_from("<I", fat, c * 4)[0] & 0x0FFFFFFF
    if bits == 16:
        return struct.unpack_from("<H", fat, c * 2)[0]
    pair = struct.unpack_from("<H", fat, c + c // 2)[0]
    return pair >> 4 if c & 1 else pair & 0xFFF

start = int(sys.argv[2])
runs, begin = [], None
for lcn in range(start, clusters):
    free = entry(lcn + 2) == 0
    if free and begin is None:
        begin = lcn
    elif not free and begin is not None:
        runs.append(lcn - begin)
        begin = None
if begin is not None:
    runs.append(clusters - begin)
print(len(runs), sum(runs[:-1]) if runs else 0, sum(runs))
