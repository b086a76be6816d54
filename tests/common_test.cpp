// Fingerprints, hex decoding and the block bloom filter.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common.hpp"
#include "logsvandrel.h"

namespace {

// Bytes (7i + 1) mod 256: a pattern with no zero words.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // The longest pattern in these tests is 33 bytes, and 32 * 7 + 1 = 225, so the cast drops
    // nothing there and the bytes rise strictly from 1.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// Text or bytes placed so that they end exactly at the end of a readable
// page, followed by an inaccessible one: any read past them faults.
class GuardedBuffer {
public:
    GuardedBuffer() {
        // The page size is asked for at run time because mprotect works on whole pages and the
        // boundary has to fall exactly at base_ + page_.
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ =
            static_cast<char *>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Revoking access to the second page turns a read of even one byte too many into a crash
        // instead of an unnoticed success.
        mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedBuffer() { munmap(base_, 2 * page_); }
    // The destructor unmaps base_, so a copy would unmap the same range a second time.
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    // Copies `n` bytes so that the last one is the last readable byte.
    const char *place(const void *bytes, size_t n) {
        // Needs n <= page_. With n = 6 the bytes fill offsets page_ - 6 to page_ - 1 and the next
        // address faults. The result is usually unaligned, and the next call overwrites the tail
        // of the page, so use one placed buffer before placing another.
        char *at = base_ + page_ - n;
        std::memcpy(at, bytes, n);
        return at;
    }
    // A NUL-terminated text whose NUL is the last readable byte.
    const char *place_text(const std::string &s) { return place(s.c_str(), s.size() + 1); }

private:
    size_t page_;
    char *base_;
};

// ---------------------------------------------------------------------------
// MurmurHash64A

struct MurmurCase {
    const char *name;
    std::vector<uint8_t> data;
    uint32_t seed;
    uint64_t expect;
};

// Values computed independently from the published algorithm.
const MurmurCase kMurmur[] = {
    {"empty, seed 0", {}, 0, 0x0000000000000000ULL},
    {"empty, store seed", {}, QEV_HASH_SEED, 0xc7237cf7e0dea97cULL},
    {"empty, seed with all 32 bits set", {}, 0xffffffffu, 0x952d4201a42f3c31ULL},
    {"20 bytes, seed with all 32 bits set", pattern(20), 0xffffffffu, 0x951d34fd03df086cULL},
    {"33 bytes, seed with the top bit set", pattern(33), 0x80000000u, 0x253c686cbd19fa42ULL},
    {"1 byte: tail only", pattern(1), QEV_HASH_SEED, 0x1a3dbfa0819b78f1ULL},
    {"7 bytes: no block, seven-byte tail", pattern(7), QEV_HASH_SEED, 0xb06382a11bb97f18ULL},
    {"8 bytes: one block, no tail", pattern(8), QEV_HASH_SEED, 0x6596f79248769752ULL},
    {"15 bytes: one block, seven-byte tail", pattern(15), QEV_HASH_SEED, 0x479650a66c556eadULL},
    {"20 bytes: two blocks, four-byte tail", pattern(20), QEV_HASH_SEED, 0x79caea95552cf4eaULL},
    {"32 bytes: four blocks, no tail", pattern(32), QEV_HASH_SEED, 0x975a7609eed937e2ULL},
    {"20 zero bytes (an absent address)", std::vector<uint8_t>(20, 0), QEV_HASH_SEED, 0xb5a4d7441f4e5760ULL},
    {"32 zero bytes (an absent topic)", std::vector<uint8_t>(32, 0), QEV_HASH_SEED, 0x5cce658407859debULL},
    {"32 bytes ff", std::vector<uint8_t>(32, 0xff), QEV_HASH_SEED, 0xaf04ec97b5d563d9ULL},
};

TEST(Murmur64A, MatchesReferenceValues) {
    for (const MurmurCase &c : kMurmur) {
        // For the empty cases data() may be null, so the hash must not touch its pointer when the
        // length is 0.
        EXPECT_EQ(murmur64A(c.data.data(), c.data.size(), c.seed), c.expect) << c.name;
    }
}

TEST(Murmur64A, EmptyInputIsTheFinalMixOfTheSeed) {
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    // The last two seeds have the top bit set: a sign-extending conversion would turn 0x80000000
    // into 0xffffffff80000000 and give another hash.
    const uint32_t seeds[] = {0, 1, QEV_HASH_SEED, 0x80000000u, 0xffffffffu};
    for (uint32_t seed : seeds) {
        uint64_t h = seed;  // widened with zeros
        // A 32-bit seed has nothing above bit 31, so this shift gives 0 and changes nothing here.
        // It is kept to mirror the full final mix. Seed 0 stays 0 through all three steps.
        h ^= h >> 47;
        h *= m;
        h ^= h >> 47;
        EXPECT_EQ(murmur64A("", 0, seed), h) << seed;
    }
}

TEST(Murmur64A, ReadsDataAtAnyAlignment) {
    // The longest case is 33 bytes and the largest shift 7, so at most 40 of the 72 bytes are
    // used.
    std::vector<uint8_t> buf(64 + 8);
    for (const MurmurCase &c : kMurmur) {
        for (size_t shift = 1; shift < 8; shift++) {
            // An empty vector may return null from data(), which memcpy does not accept even for a
            // size of 0.
            if (!c.data.empty()) std::memcpy(buf.data() + shift, c.data.data(), c.data.size());
            EXPECT_EQ(murmur64A(buf.data() + shift, c.data.size(), c.seed), c.expect) << c.name << " at +" << shift;
        }
    }
}

TEST(Murmur64A, ReadsNothingBeyondLen) {
    GuardedBuffer g;
    for (const MurmurCase &c : kMurmur) {
        // An empty case has no last byte to place against the boundary, and its data() may be
        // null.
        if (c.data.empty()) continue;
        const char *at = g.place(c.data.data(), c.data.size());
        EXPECT_EQ(murmur64A(at, c.data.size(), c.seed), c.expect) << c.name;
    }
}

// ---------------------------------------------------------------------------
// hex2bin

struct HexCase {
    const char *name;
    std::string text;
    // Counts output bytes, not characters: the text needs at least 2 + 2n of them, so n = 20 takes
    // 42.
    int32_t n;
    int rc;  // 0, or 1 for "non-zero"
    // Left empty when rc is 1, since the output is not compared after a failure.
    std::vector<uint8_t> out;
};

// Digits count 0 to 9, letters a to z in either case 10 to 35, anything else 0, and a byte is
// (high * 16 + low) mod 256. So "gg" is 16 * 16 + 16 = 272, which wraps to 0x10, and "zz" is 595,
// which wraps to 0x53. One text is split into two literals because the escape \xff would otherwise
// swallow the digits 12 after it.
const HexCase kHex[] = {
    {"lower case", "0xabcd", 2, 0, {0xab, 0xcd}},
    {"upper case equals lower", "0xAbCd", 2, 0, {0xab, 0xcd}},
    {"all digits", "0x0123456789", 5, 0, {0x01, 0x23, 0x45, 0x67, 0x89}},
    {"prefix never examined", "zz12", 1, 0, {0x12}},
    {"prefix of any two bytes",
     "\x01\xff"
     "12",
     1,
     0,
     {0x12}},
    {"non-digit counts 0", "0x1-", 1, 0, {0x10}},
    {"letters beyond f carry", "0x0g", 1, 0, {0x10}},
    {"gg wraps", "0xgg", 1, 0, {0x10}},
    {"zz", "0xzz", 1, 0, {static_cast<uint8_t>((35 * 16 + 35) % 256)}},
    {"ZZ equals zz", "0xZZ", 1, 0, {static_cast<uint8_t>((35 * 16 + 35) % 256)}},
    {"high bytes count 0", "0x\x80\xff", 1, 0, {0x00}},
    {"space counts 0", "0x 1", 1, 0, {0x01}},
    {"longer text yields its first n bytes", "0x123456", 2, 0, {0x12, 0x34}},
    {"exactly 2 + 2n characters", "0x1234", 2, 0, {0x12, 0x34}},
    {"one character short", "0x123", 2, 1, {}},
    {"prefix only", "0x", 1, 1, {}},
    {"empty", "", 1, 1, {}},
    {"one prefix character", "0", 1, 1, {}},
    {"address of 42 characters", "0x" + std::string(40, 'a'), 20, 0, std::vector<uint8_t>(20, 0xaa)},
    {"address of 41 characters", "0x" + std::string(39, 'a'), 20, 1, {}},
    {"address of 43 characters", "0x" + std::string(40, 'b') + "c", 20, 0, std::vector<uint8_t>(20, 0xbb)},
    {"topic of 66 characters", "0x" + std::string(64, 'F'), 32, 0, std::vector<uint8_t>(32, 0xff)},
    {"topic of 65 characters", "0x" + std::string(63, 'F'), 32, 1, {}},
};

TEST(Hex2bin, DecodesByTheDigitRule) {
    GuardedBuffer g;
    for (const HexCase &c : kHex) {
        // The largest n is 32, so out[n] stays inside the 64 bytes and still holds 0xee unless the
        // decoder wrote past its count.
        std::vector<uint8_t> out(64, 0xee);
        // The text ends at a page end: a decoder that reads past the NUL
        // faults.
        const char *text = g.place_text(c.text);
        int rc = hex2bin(out.data(), text, c.n);
        if (c.rc == 0) {
            EXPECT_EQ(rc, 0) << c.name;
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.n), c.out) << c.name;
            EXPECT_EQ(out[c.n], 0xee) << c.name << ": byte n written, the output is not NUL-terminated";
        } else {
            EXPECT_NE(rc, 0) << c.name;
        }
    }
}

TEST(Hex2bin, NonPositiveCountWritesNothing) {
    // Doubling INT32_MIN overflows int32_t, so the sign must be tested before any length is
    // computed from n.
    const int32_t counts[] = {0, -1, -32, INT32_MIN};
    const char *texts[] = {"", "0x", "0x1234", "garbage"};
    for (int32_t n : counts) {
        for (const char *text : texts) {
            uint8_t out[4] = {1, 2, 3, 4};
            // Texts too short for any byte succeed as well: the count decides before the length is
            // looked at.
            EXPECT_EQ(hex2bin(out, text, n), 0) << n << " " << text;
            EXPECT_EQ(out[0], 1);
            EXPECT_EQ(out[3], 4);
        }
        uint8_t out[1] = {7};
        EXPECT_EQ(hex2bin(out, nullptr, n), 0) << "the text is not looked at";
        EXPECT_EQ(out[0], 7);
    }
}

// Restates the digit rule independently of the decoder. The parameter is unsigned so that bytes
// from 128 up stay above the letter ranges instead of turning negative.
int digit_value(unsigned c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 10);
    return 0;
}

TEST(Hex2bin, EveryByteValueInBothHalves) {
    // Starts at 1 because a zero byte would end the text early and make it too short.
    for (unsigned c = 1; c < 256; c++) {
        char hi[] = {'0', 'x', static_cast<char>(c), '0', 0};
        char lo[] = {'0', 'x', '0', static_cast<char>(c), 0};
        uint8_t out = 0xee;
        ASSERT_EQ(hex2bin(&out, hi, 1), 0);
        // The product can exceed a byte: 'z' gives 35 * 16 = 560, which the cast reduces to 48.
        EXPECT_EQ(out, static_cast<uint8_t>(digit_value(c) * 16)) << "high digit " << c;
        ASSERT_EQ(hex2bin(&out, lo, 1), 0);
        EXPECT_EQ(out, static_cast<uint8_t>(digit_value(c))) << "low digit " << c;
    }
}

TEST(Hex2bin, RoundTripsRandomValues) {
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 200; iter++) {
        uint8_t value[32];
        for (uint8_t &b : value) b = static_cast<uint8_t>(rng());
        std::string text = "0x";
        char pair[3];
        for (uint8_t b : value) {
            // Odd rounds write upper case and even rounds lower case. Two digits plus the NUL fill
            // pair exactly.
            std::snprintf(pair, sizeof pair, (iter & 1) ? "%02X" : "%02x", b);
            text += pair;
        }
        uint8_t out[32];
        ASSERT_EQ(hex2bin(out, text.c_str(), 32), 0);
        ASSERT_EQ(std::memcmp(out, value, 32), 0) << text;
    }
}

// ---------------------------------------------------------------------------
// Bloom filter

struct BloomCase {
    const char *name;
    std::vector<uint8_t> value;                  // first six bytes of a value
    // Each entry is a byte index and the mask expected there; bytes not listed must stay 0.
    std::vector<std::pair<int, uint8_t>> bytes;  // filter bytes expected non-zero
};

// Each byte pair (lo, hi) picks bit lo + 256 * (hi & 7), from 0 to 2047. Bits are numbered from
// the end of the filter: the byte is 255 - bit / 8 and the mask 1 << (bit % 8). For the pair 0x0f,
// 0x00 that is bit 15, so byte 254 and mask 0x80.
const BloomCase kBloom[] = {
    {"zero value sets bit 0 only", {0, 0, 0, 0, 0, 0}, {{255, 0x01}}},
    {"bits 1, 2, 3 share the last byte", {0x01, 0x00, 0x02, 0x00, 0x03, 0x00}, {{255, 0x0e}}},
    {"six bytes ff set bit 2047", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {{0, 0x80}}},
    {"only the low three bits of odd bytes count", {0x00, 0x08, 0x00, 0xf8, 0x00, 0x08}, {{255, 0x01}}},
    {"bit 8 is in byte 254", {0x08, 0x00, 0x08, 0x00, 0x08, 0x00}, {{254, 0x01}}},
    {"high byte of the pair is the second",
     {0x00, 0x01, 0x00, 0x02, 0x00, 0x07},
     // bits 256, 512, 1792: bytes 255-32, 255-64, 255-224
     {{223, 0x01}, {191, 0x01}, {31, 0x01}}},
    {"three distinct bytes", {0x07, 0x00, 0x0f, 0x00, 0xff, 0x07}, {{255, 0x80}, {254, 0x80}, {0, 0x80}}},
};

TEST(Bloom, AddSetsTheThreeBitsOfTheFirstSixBytes) {
    GuardedBuffer g;
    for (const BloomCase &c : kBloom) {
        uint8_t bloom[256] = {};
        // Only six bytes are readable: the filter must not look further.
        const uint8_t *value = reinterpret_cast<const uint8_t *>(g.place(c.value.data(), 6));
        bloom_add(bloom, value);
        uint8_t expect[256] = {};
        for (auto [at, bits] : c.bytes) expect[at] |= bits;
        for (int i = 0; i < 256; i++) ASSERT_EQ(bloom[i], expect[i]) << c.name << ": byte " << i;
        EXPECT_TRUE(bloom_check(bloom, value)) << c.name;
        bloom_add(bloom, value);
        EXPECT_EQ(std::memcmp(bloom, expect, 256), 0) << c.name << ": adding twice changes nothing";
    }
}

TEST(Bloom, CheckFindsAddedValuesAndRejectsMissingBits) {
    const uint8_t zero[256] = {};
    const uint8_t a[6] = {0x10, 0x00, 0x20, 0x00, 0x30, 0x00};  // bits 16, 32, 48
    const uint8_t b[6] = {0x10, 0x00, 0x20, 0x00, 0x40, 0x00};  // shares 16 and 32
    const uint8_t c[6] = {0x30, 0x00, 0x10, 0x00, 0x20, 0x00};  // same bits as a, other order
    EXPECT_FALSE(bloom_check(zero, a));
    uint8_t bloom[256] = {};
    bloom_add(bloom, a);
    EXPECT_TRUE(bloom_check(bloom, a));
    // Here b needs bits 16, 32 and 64, and a has set only the first two.
    EXPECT_FALSE(bloom_check(bloom, b)) << "two of three bits set is not a pass";
    EXPECT_TRUE(bloom_check(bloom, c)) << "a value with the same bits is a false positive";
}

TEST(Bloom, ValuesSharingTheirFirstSixBytesAreOne) {
    uint8_t x[32], y[32];
    std::memset(x, 0x11, sizeof x);
    std::memset(y, 0x99, sizeof y);
    std::memcpy(y, x, 6);
    // Turns 0x11 into 0xe9. Both end in the bits 001, so the first pair still picks bit 0x11 + 256
    // = 273.
    y[1] ^= 0xf8;  // ignored high bits of an odd byte
    uint8_t bx[256] = {}, by[256] = {};
    bloom_add(bx, x);
    bloom_add(by, y);
    EXPECT_EQ(std::memcmp(bx, by, 256), 0);
}

TEST(Bloom, NeverForgetsAValue) {
    std::mt19937_64 rng(11);
    uint8_t bloom[256] = {};
    std::vector<std::vector<uint8_t>> added;
    for (int i = 0; i < 300; i++) {
        std::vector<uint8_t> v(32);
        for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
        bloom_add(bloom, v.data());
        added.push_back(v);
        // Rechecks all earlier values after each add, so an add that clears or overwrites a bit is
        // caught at the step that did it.
        for (const auto &old : added) ASSERT_TRUE(bloom_check(bloom, old.data())) << "after " << i;
    }
}

TEST(Bloom, SharedVariantsAgreeWithThePlainOnes) {
    // The store writes and tests filters of the newest block through the
    // atomic variants; they must set and test exactly the same bits.
    std::mt19937_64 rng(5);
    for (int round = 0; round < 50; round++) {
        uint8_t plain[256] = {}, shared[256] = {};
        for (int i = 0; i < 20; i++) {
            uint8_t v[20];
            for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
            bloom_add(plain, v);
            qev::bloom_add_shared(shared, v);
        }
        // Must hold before the checks below: with identical filters, a differing answer can only
        // come from the check functions.
        ASSERT_EQ(std::memcmp(plain, shared, 256), 0);
        for (int i = 0; i < 200; i++) {
            uint8_t v[20];
            // The mask leaves each byte between 0 and 15, so probes use only 16 * 8 = 128 of the
            // 2048 bits. Whether a probe passes does not matter, only that both variants agree.
            for (uint8_t &b : v) b = static_cast<uint8_t>(rng() & 0x0f0f0f0f0f0f0f0fULL);
            ASSERT_EQ(bloom_check(plain, v), qev::bloom_check_shared(shared, v));
        }
    }
}

}  // namespace
