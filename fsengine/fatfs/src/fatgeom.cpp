// Layout arithmetic of new FAT16/FAT32 volumes and the cluster-size range rule.
#include "fatgeom.h"

namespace Vexl::fat {

namespace {

using i64 = std::int64_t;

// Works out how T sectors divide into front area, FATs and clusters. Fat16Geometry and
// Fat32Geometry estimate the cluster count by division, step it until the layout fits, and may
// shift the data start with AlignDataStart. FatFinishLayout takes their proposal and corrects it
// until it agrees with what a reader computes from the boot sector. GetFatClusterSizeRange runs
// the same geometry over the possible cluster sizes to find which ones work. The FAT size helpers
// round up to whole sectors and include the two entries in front of the first cluster.
u32 Spf16(u32 n, u32 B) { return u32((u64(B) + 2ull * n + 3) / B); }
// Rounds up 4 * (n + 2) bytes: 65525 clusters need 262108 bytes, which is 512 sectors of 512
// bytes.
u32 Spf32(u32 n, u32 B) { return u32((u64(B) + 4ull * n + 7) / B); }

// Moves the data area onto a multiple of 8 sectors by growing the area in front of it (root area or
// reserved sectors), giving up clusters when the slack is too small. v = sectors before the data.
bool AlignDataStart(u32 T, u32 S, i64 v, u32* n, u32* area) {
    if (v % 8 == 0) return true;
    // The data start lies m sectors past a multiple of 8 and has to move by 8 - m, which the slack
    // behind the last cluster may cover.
    i64 m = v % 8, slack = i64(T) - i64(S) * *n - v;
    if (m + slack < 8) {
        // Rounds the missing sectors up to whole clusters. With v = 541, m is 5; slack 1 and S = 4
        // leave 2 sectors missing, so k = (4 - 5 - 1 + 7) / 4 = 1, and the area grows by 3.
        u32 k = u32((S - m - slack + 7) / S);
        if (k > *n) return false;
        *n -= k;
    }
    *area = u32(*area - m + 8);
    return *area <= 0xFFFF;
}

}  // namespace

u32 Fat16Geometry(u32 T, u8 S, u8 F, u16 D, u16 B, bool align, u16* Dout, u32* spfOut) noexcept {
    if (S == 0 || F == 0 || B == 0 || u64(T) <= u64(D) + 1) return 0;
    // A cluster costs its S * B data bytes plus a 2-byte entry in each FAT copy. The estimate
    // ignores the rounding of the FAT to whole sectors, so the loops below correct it.
    u64 q = (u64(T - D - 1) * B) / (u64(S) * B + 2ull * F);
    if (q >= (1ull << 32) || q > 0x70000000) return 0;
    u32 n = u32(q);
    u32 spf = Spf16(n, B);
    i64 v = i64(F) * spf + D + 1;
    i64 d = i64(T) - i64(S) * n - v;
    // More than a cluster's worth of sectors left over means that another may fit; a negative rest
    // means that the rounded-up FATs overrun the volume.
    if (d > S) {
        while (n < 0xFFF4) {
            u32 n1 = n + 1, spf1 = Spf16(n1, B);
            i64 v1 = i64(F) * spf1 + D + 1;
            if (i64(T) - i64(S) * n1 - v1 < 0) break;
            n = n1, spf = spf1, v = v1;
        }
    } else if (d < 0) {
        while (n > 0xFF5) {
            --n;
            spf = Spf16(n, B);
            v = i64(F) * spf + D + 1;
            if (i64(T) - i64(S) * n - v >= 0) break;
        }
    }
    if (i64(T) - i64(S) * n - v < 0) return 0;
    // Readers tell the FAT type from the cluster count alone, and the FAT16 field for sectors per
    // FAT has 16 bits.
    if (n < 4085 || n > 65524 || spf >= 0x10000) return 0;
    u32 Dp = D;
    // Alignment can only lower n, so the FAT size already found stays large enough.
    if (align && !AlignDataStart(T, S, v, &n, &Dp)) return 0;
    *Dout = u16(Dp);
    *spfOut = spf;
    return n;
}

// Works like the FAT16 version, with 4-byte entries and R reserved sectors as the only area
// besides the FATs in front of the data.
u32 Fat32Geometry(u32 T, u8 S, u8 F, u16 R, u16 B, bool align, u16* Rout, u32* spfOut) noexcept {
    if (S == 0 || F == 0 || B == 0 || T <= R) return 0;
    u64 q = (u64(T - R) * B) / (u64(S) * B + 4ull * F);
    if (q >= (1ull << 32) || q >= 0x0FFFFFF6 || u64(S) * q > T) return 0;
    u32 n = u32(q);
    u32 spf = Spf32(n, B);
    i64 v = i64(F) * spf + R;
    i64 d = i64(T) - i64(S) * n - v;
    if (d > S) {
        while (n < 0x0FFFFFF6) {
            u32 n1 = n + 1, spf1 = Spf32(n1, B);
            i64 v1 = i64(F) * spf1 + R;
            if (u64(S) * n1 > T || i64(T) - i64(S) * n1 - v1 < 0) break;
            n = n1, spf = spf1, v = v1;
        }
    } else if (d < 0) {
        while (n > 0xFFF5) {
            --n;
            spf = Spf32(n, B);
            v = i64(F) * spf + R;
            if (i64(T) - i64(S) * n - v >= 0) break;
        }
    }
    if (i64(T) - i64(S) * n - v < 0) return 0;
    // With fewer than 65525 clusters a reader would take the volume for FAT16.
    if (n < 65525 || n > 0x0FFFFFF6) return 0;
    u32 Rp = R;
    if (align && !AlignDataStart(T, S, v, &n, &Rp)) return 0;
    *Rout = u16(Rp);
    *spfOut = spf;
    return n;
}

bool FatFinishLayout(FatKind kind, u32 T, u8 S, u8 F, u16 B, bool align, u16* area, u32* spf,
                     u32* clusters) noexcept {
    if (kind == FatKind::Fat12 || S == 0 || F == 0 || B == 0) return false;
    u64 a = *area, fat = *spf;
    // A pass changes one thing and starts over, because a larger FAT or area moves the data start
    // and with it the cluster count. The bound makes sure that the search ends.
    for (int iter = 0; iter < 4096; ++iter) {
        // Sectors in front of the data area: FAT16 boot sector + FATs + root; FAT32 reserved + FATs.
        u64 v = (kind == FatKind::Fat16 ? 1 : 0) + a + u64(F) * fat;
        if (v >= T) return false;
        u64 n = (T - v) / S;
        u64 cap = FatEntryCapacity(kind, fat * B);
        // The FAT needs room for entries 0 and 1 besides one for each cluster.
        if (cap < n + 2) {
            ++fat;
            continue;
        }
        if (align && v % 8 != 0) {
            a += 8 - v % 8;
            continue;
        }
        // For example, n = 65530 with S = 4 moves 6 * 4 = 24 sectors in front of the data.
        if (kind == FatKind::Fat16 && n > 65524) {
            // Hand the excess clusters to the root area, keeping it a multiple of 8 sectors long.
            a += (n - 65524) * S;
            continue;
        }
        u64 lo = kind == FatKind::Fat16 ? 4085 : 65525;
        u64 hi = kind == FatKind::Fat16 ? 65524 : 0x0FFFFFF5;
        if (n < lo || n > hi || a > 0xFFFF) return false;
        // The root entry count is a 16-bit field: with 512-byte sectors, 4095 root sectors give
        // 65520 entries, and 4096 would overflow it.
        if (kind == FatKind::Fat16 && (fat >= 0x10000 || a * B / 32 > 0xFFFF)) return false;
        *area = u16(a);
        *spf = u32(fat);
        *clusters = u32(n);
        return true;
    }
    return false;
}

}  // namespace Vexl::fat

using namespace Vexl::fat;

bool GetFatClusterSizeRange(std::uint32_t type, const std::uint64_t* size, std::uint16_t B, ClusterSizeRange* range,
                            std::uint16_t* least) noexcept {
    ClusterSizeRange local;
    if (!range) range = &local;
    if (!size || B == 0) return false;
    u64 T = *size;
    if (T >= (1ull << 32) || T == 0xFFFFFFFFull) return false;
    range->minimum = range->maximum = range->defaultSize = 0;
    bool fat16;
    if (type == 0x20) {
        fat16 = true;
    } else if (type == 0x40) {
        fat16 = false;
    } else {
        return false;
    }
    // Sizes are tried upwards, so the first that fits is the minimum. The trial assumes two FAT
    // copies.
    for (u32 S = 1; S <= 128; S <<= 1) {
        u32 n, spf;
        u16 out;
        if (fat16) {
            u32 D = (u32(B) + 16383) / B;
            if (least && *least > D) D = *least;
            n = Fat16Geometry(u32(T), u8(S), 2, u16(D), B, true, &out, &spf);
        } else {
            u32 R = (least && *least >= 32) ? *least : 32;
            n = Fat32Geometry(u32(T), u8(S), 2, u16(R), B, true, &out, &spf);
        }
        if (n != 0) {
            if (range->minimum == 0) range->minimum = B * S;
            if (B * S > range->maximum) range->maximum = B * S;
        }
    }
    // Limits are in sectors, and the first row above T wins, so the rows must stay in ascending
    // order. T = 0x30000 gives 2048 bytes on FAT16 and 1024 on FAT32; beyond the last row it is
    // 65536.
    static const struct {
        u64 below;
        u32 size;
    } k16[] = {{0x8000, 2048},    {0x10000, 512},    {0x20000, 1024},  {0x40000, 2048},
               {0x80000, 4096},   {0x100000, 8192},  {0x200000, 16384}, {0x400000, 32768}},
      k32[] = {{0x20000, 512},    {0x40000, 1024},    {0x80000, 2048},   {0x1000000, 4096},
               {0x2000000, 8192}, {0x4000000, 16384}, {0x8000000, 32768}};
    u32 def = 65536;
    if (fat16) {
        for (const auto& r : k16)
            if (T < r.below) {
                def = r.size;
                break;
            }
    } else {
        for (const auto& r : k32)
            if (T < r.below) {
                def = r.size;
                break;
            }
    }
    if (range->minimum == 0) return false;
    // The table knows nothing of what fits, so its choice is pulled into the range found by the
    // trials.
    if (def < range->minimum) def = range->minimum;
    if (def > range->maximum) def = range->maximum;
    range->defaultSize = def;
    return true;
}

