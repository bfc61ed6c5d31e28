#include "dsp/portable_math.h"

#include "dsp/portable_log_four.h"
#include "dsp/portable_sine_four.h"
#include "dsp/processor_level.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// Error-free transformations (Knuth, Dekker), written without fused multiply-add so that the
// build flags (-ffp-contract=off) and not the instruction set decide the rounding.

static DoubleDouble TwoSum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// Requires |a| >= |b| or a = 0.
static DoubleDouble QuickTwoSum(double a, double b)
{
    const double s = a + b;
    return {s, b - (s - a)};
}

// a = hi + lo with both halves of at most 26 significant bits, so their products are exact.
static DoubleDouble Split(double a)
{
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}

static DoubleDouble TwoProd(double a, double b)
{
    const double p = a * b;
    const DoubleDouble as = Split(a);
    const DoubleDouble bs = Split(b);
    const double err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
    return {p, err};
}

static DoubleDouble Add(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble s = TwoSum(a.hi, b.hi);
    const DoubleDouble t = TwoSum(a.lo, b.lo);
    s.lo += t.hi;
    s = QuickTwoSum(s.hi, s.lo);
    s.lo += t.lo;
    return QuickTwoSum(s.hi, s.lo);
}

static DoubleDouble Neg(DoubleDouble a) { return {-a.hi, -a.lo}; }

static DoubleDouble Mul(DoubleDouble a, DoubleDouble b)
{
    DoubleDouble p = TwoProd(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return QuickTwoSum(p.hi, p.lo);
}

static DoubleDouble MulD(DoubleDouble a, double b)
{
    DoubleDouble p = TwoProd(a.hi, b);
    p.lo += a.lo * b;
    return QuickTwoSum(p.hi, p.lo);
}

// Long division with three partial quotients.
static DoubleDouble Div(DoubleDouble a, DoubleDouble b)
{
    const double q1 = a.hi / b.hi;
    DoubleDouble r = Add(a, Neg(MulD(b, q1)));
    const double q2 = r.hi / b.hi;
    r = Add(r, Neg(MulD(b, q2)));
    const double q3 = r.hi / b.hi;
    const DoubleDouble q = QuickTwoSum(q1, q2);
    return Add(q, {q3, 0.0});
}

// Horner evaluation of c[0] + c[1] w + ... + c[n-1] w^(n-1).
static DoubleDouble Polynomial(const DoubleDouble* c, int n, DoubleDouble w)
{
    DoubleDouble s = c[n - 1];
    for (int i = n - 2; i >= 0; --i)
        s = Add(Mul(s, w), c[i]);
    return s;
}

// ---- Natural logarithm ----------------------------------------------------------------------------

static constexpr DoubleDouble kLn2 = kLn2Words;

// 2 / (2k + 1), k = 0..21: ln(m) = f * sum (2 / (2k+1)) f^2k with f = (m - 1) / (m + 1). With |f| below
// 0.1716 the omitted terms are below 2^-106 of the sum.
static constexpr DoubleDouble kAtanhSeries[] = {
    {0x1.0000000000000p+1, 0.0},
    {0x1.5555555555555p-1, 0x1.5555555555555p-55},
    {0x1.999999999999ap-2, -0x1.999999999999ap-56},
    {0x1.2492492492492p-2, 0x1.2492492492492p-56},
    {0x1.c71c71c71c71cp-3, 0x1.c71c71c71c71cp-57},
    {0x1.745d1745d1746p-3, -0x1.745d1745d1746p-58},
    {0x1.3b13b13b13b14p-3, -0x1.3b13b13b13b14p-57},
    {0x1.1111111111111p-3, 0x1.1111111111111p-59},
    {0x1.e1e1e1e1e1e1ep-4, 0x1.e1e1e1e1e1e1ep-60},
    {0x1.af286bca1af28p-4, 0x1.af286bca1af28p-58},
    {0x1.8618618618618p-4, 0x1.8618618618618p-58},
    {0x1.642c8590b2164p-4, 0x1.642c8590b2164p-59},
    {0x1.47ae147ae147bp-4, -0x1.eb851eb851eb8p-60},
    {0x1.2f684bda12f68p-4, 0x1.2f684bda12f68p-58},
    {0x1.1a7b9611a7b96p-4, 0x1.1a7b9611a7b96p-60},
    {0x1.0842108421084p-4, 0x1.0842108421084p-59},
    {0x1.f07c1f07c1f08p-5, -0x1.f07c1f07c1f08p-60},
    {0x1.d41d41d41d41dp-5, 0x1.0750750750750p-59},
    {0x1.bacf914c1bad0p-5, -0x1.bacf914c1bad0p-59},
    {0x1.a41a41a41a41ap-5, 0x1.0690690690690p-59},
    {0x1.8f9c18f9c18fap-5, -0x1.f3831f3831f38p-60},
    {0x1.7d05f417d05f4p-5, 0x1.7d05f417d05f4p-61},
};

DoubleDouble PortableLogExtended(double x)
{
    if (!(x > 0.0)) {
        if (x == 0.0)
            return {-std::numeric_limits<double>::infinity(), 0.0};
        return {std::numeric_limits<double>::quiet_NaN(), 0.0};  // negative or NaN
    }
    if (x == std::numeric_limits<double>::infinity())
        return {x, 0.0};

    // x = 2^e * m with m in [sqrt(1/2), sqrt(2)); subnormals are first scaled into the normal range.
    int32_t e = 0;
    if (x < 0x1p-1022) {
        x *= 0x1p54;
        e = -54;
    }
    uint64_t bits = std::bit_cast<uint64_t>(x);
    e += static_cast<int32_t>(bits >> 52) - 1023;
    bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double m = std::bit_cast<double>(bits);
    if (m > 0x1.6a09e667f3bcdp+0) {  // sqrt(2)
        m *= 0.5;
        e += 1;
    }

    // m - 1 is exact for m in [0.5, 2]; m + 1 needs the second word.
    const DoubleDouble f = Div({m - 1.0, 0.0}, TwoSum(m, 1.0));
    const DoubleDouble series = Polynomial(kAtanhSeries, 22, Mul(f, f));
    const DoubleDouble logM = Mul(f, series);
    if (e == 0)
        return logM;
    return Add(MulD(kLn2, static_cast<double>(e)), logM);
}


// ---- Fast logarithm --------------------------------------------------------------------------------
//
// x = 2^e m; with c close to 1/m, ln x = e ln 2 + ln(1/c) + log1p(m c - 1). c comes from a table
// indexed by the top seven bits of the mantissa: short doubles (21 bits) whose logarithms are stored
// as double-double constants. m c - 1 comes out exactly as a pair, so only log1p of a small r
// remains. Mantissas from 1.5 on are halved (m in [0.75, 1.5)), so that arguments just below and just
// above 1 both meet c = 1: there the result is log1p(r) alone, without cancellation.

struct LogTableEntry {
    double c;
    DoubleDouble minusLogC;  // -ln(c), within 2^-106 of it
};

// From scripts/portable_math_tables.py. Rows 0..63: m in [1 + i/128, 1 + (i+1)/128); rows 64..127:
// the halved m in [0.5 + i/256, 0.5 + (i+1)/256). |m c - 1| < 2^-7 everywhere.
static constexpr LogTableEntry kLogTable[128] = {
    {0x1.0000000000000p+0, {0x0.0p+0, 0x0.0p+0}},
    {0x1.fa11c00000000p-1, {0x1.7dc725f817e07p-7, -0x1.09e69d9e68958p-62}},
    {0x1.f631000000000p-1, {0x1.3ceba4346e1f5p-6, -0x1.fdb0a6e85a96dp-63}},
    {0x1.f25f600000000p-1, {0x1.b9fc8e7af9b2ap-6, -0x1.0769577978678p-64}},
    {0x1.ee9c800000000p-1, {0x1.1b0d90923d990p-5, -0x1.e9ae9df101997p-60}},
    {0x1.eae8000000000p-1, {0x1.58a63afc8f4d5p-5, -0x1.cdab1808380c7p-59}},
    {0x1.e741a00000000p-1, {0x1.95c8deec9017cp-5, 0x1.f74d9e8bf5178p-59}},
    {0x1.e3a9200000000p-1, {0x1.d2762aadb1f03p-5, 0x1.1a9843dc48820p-61}},
    {0x1.e01e000000000p-1, {0x1.075993598e4f1p-4, 0x1.80dcfdde71063p-59}},
    {0x1.dca0200000000p-1, {0x1.253f4ff0a14cbp-4, 0x1.e3eb6b06b05acp-58}},
    {0x1.d92f200000000p-1, {0x1.42eddeea647a5p-4, -0x1.111347cfdbf75p-58}},
    {0x1.d5cac00000000p-1, {0x1.6065d09375a56p-4, -0x1.3814b1955e043p-58}},
    {0x1.d272c00000000p-1, {0x1.7da7c0d7b229fp-4, -0x1.ee00aed9aaf1ep-58}},
    {0x1.cf26e00000000p-1, {0x1.9ab45762038c1p-4, 0x1.6fde3d5fa4c62p-58}},
    {0x1.cbe6e00000000p-1, {0x1.b78c47bb0f46ep-4, -0x1.df33c1098cc90p-58}},
    {0x1.c8b2600000000p-1, {0x1.d4317066cb872p-4, -0x1.0d8df0db7f6b9p-59}},
    {0x1.c589400000000p-1, {0x1.f0a3820117dd8p-4, 0x1.8809fd269f597p-58}},
    {0x1.c26b600000000p-1, {0x1.067118aca65e6p-3, 0x1.a7784b4549c33p-57}},
    {0x1.bf58400000000p-1, {0x1.14785346742c5p-3, 0x1.a287ea38fd595p-57}},
    {0x1.bc4fe00000000p-1, {0x1.2266c510a6288p-3, -0x1.0b2afe9b6cbd6p-57}},
    {0x1.b951e00000000p-1, {0x1.303d7e0e4806fp-3, 0x1.f4a83228ab024p-58}},
    {0x1.b65e200000000p-1, {0x1.3dfc6d8ecd770p-3, 0x1.5f0d1aa9eb433p-60}},
    {0x1.b374800000000p-1, {0x1.4ba38539a57c9p-3, 0x1.68a5f921a8633p-57}},
    {0x1.b094c00000000p-1, {0x1.5933509982f0fp-3, -0x1.6821434623d2dp-58}},
    {0x1.adbe800000000p-1, {0x1.66acfa272b2f5p-3, -0x1.0871ff8a9824dp-58}},
    {0x1.aaf1e00000000p-1, {0x1.740f50d4046e7p-3, 0x1.2c80c5e577466p-60}},
    {0x1.a82e600000000p-1, {0x1.815c229435a43p-3, 0x1.6883974419ebcp-59}},
    {0x1.a574200000000p-1, {0x1.8e92426888385p-3, -0x1.633795560ae24p-59}},
    {0x1.a2c2a00000000p-1, {0x1.9bb38c67e023ep-3, -0x1.a844bd993cb5ep-57}},
    {0x1.a01a000000000p-1, {0x1.a8bed7c882f59p-3, -0x1.e8c223c36d496p-58}},
    {0x1.9d7a000000000p-1, {0x1.b5b4d1e8fc9e4p-3, 0x1.b841fdce6e99bp-57}},
    {0x1.9ae2400000000p-1, {0x1.c296ce58c2d92p-3, -0x1.71e45b275fcbfp-57}},
    {0x1.9853000000000p-1, {0x1.cf6308e09dc6cp-3, 0x1.215e728fee9b9p-57}},
    {0x1.95cbc00000000p-1, {0x1.dc1b7d0ac03a6p-3, 0x1.80f9dfffa3e92p-57}},
    {0x1.934c600000000p-1, {0x1.e8c04daaa60c8p-3, 0x1.49ab2cf492927p-58}},
    {0x1.90d5000000000p-1, {0x1.f5505964b91c7p-3, 0x1.a23d8b794be69p-61}},
    {0x1.8e65200000000p-1, {0x1.00e6d81ad5329p-2, -0x1.968a5367382b8p-58}},
    {0x1.8bfce00000000p-1, {0x1.071b9abcd5c6ap-2, 0x1.e91550429e5d6p-57}},
    {0x1.899c000000000p-1, {0x1.0d46dd79ac3cbp-2, 0x1.06872c81fe847p-57}},
    {0x1.8742800000000p-1, {0x1.136865293a9a2p-2, 0x1.7b5f3ae440c63p-56}},
    {0x1.84f0000000000p-1, {0x1.1980f2dd42b6fp-2, 0x1.9de7c5bcf7bf3p-56}},
    {0x1.82a4a00000000p-1, {0x1.1f8ffa248a2f3p-2, -0x1.49fdf99b6f5b1p-56}},
    {0x1.8060200000000p-1, {0x1.2595ebcdf79c1p-2, 0x1.df82a2faa28aep-59}},
    {0x1.7e22600000000p-1, {0x1.2b92e66b8a3d4p-2, -0x1.09edb6c587d89p-56}},
    {0x1.7beb400000000p-1, {0x1.31870a1544431p-2, 0x1.eac43989be05ap-56}},
    {0x1.79baa00000000p-1, {0x1.3772786bfdaf5p-2, 0x1.25cd53567ab8cp-58}},
    {0x1.7790800000000p-1, {0x1.3d54fd5c1f722p-2, -0x1.e326386a1c849p-56}},
    {0x1.756ca00000000p-1, {0x1.432f13e04f0b7p-2, -0x1.51a743975b375p-57}},
    {0x1.734f000000000p-1, {0x1.49008a04012d9p-2, -0x1.9e62c96a3acadp-57}},
    {0x1.7137800000000p-1, {0x1.4ec986260053cp-2, -0x1.4284c441a92c5p-56}},
    {0x1.6f26000000000p-1, {0x1.548a303add283p-2, -0x1.819c4d385db31p-57}},
    {0x1.6d1a600000000p-1, {0x1.5a42b1cf4d03dp-2, -0x1.0ebb1dcee79cdp-56}},
    {0x1.6b14a00000000p-1, {0x1.5ff2dbca7a271p-2, -0x1.7f575394d49e3p-58}},
    {0x1.6914800000000p-1, {0x1.659b34303eb85p-2, -0x1.f97322c13255ap-56}},
    {0x1.671a000000000p-1, {0x1.6b3b8e2359e5ep-2, -0x1.db786cc7303b6p-56}},
    {0x1.6525000000000p-1, {0x1.70d41827895fep-2, -0x1.533b6bc659f84p-57}},
    {0x1.6335600000000p-1, {0x1.766502639e472p-2, -0x1.eaadd776bf8cbp-58}},
    {0x1.614b400000000p-1, {0x1.7bedc5237b5a8p-2, 0x1.e03f8cfe08c84p-58}},
    {0x1.5f66400000000p-1, {0x1.816f4b5a0d54ap-2, 0x1.adc15a4bf73a6p-57}},
    {0x1.5d86800000000p-1, {0x1.86e90ea330c92p-2, 0x1.3f63a1a9d4ea2p-59}},
    {0x1.5babc00000000p-1, {0x1.8c5ba1058bef3p-2, 0x1.028fa28e7ce09p-59}},
    {0x1.59d6200000000p-1, {0x1.91c67bf45a84dp-2, -0x1.60e0c9ddf57d7p-56}},
    {0x1.5805600000000p-1, {0x1.972a345135159p-2, -0x1.da3f62d5f39d1p-56}},
    {0x1.5639800000000p-1, {0x1.9c86a32dc09b5p-2, -0x1.918a5cbf16b32p-56}},
    {0x1.5472600000000p+0, {-0x1.23ec5e51eba1cp-2, 0x1.91204fff34c60p-58}},
    {0x1.52aff00000000p+0, {-0x1.1e9e0618897dcp-2, -0x1.88aac71032c5cp-59}},
    {0x1.50f2300000000p+0, {-0x1.1956d999bc2b5p-2, -0x1.5b9e77345e415p-56}},
    {0x1.4f38f00000000p+0, {-0x1.14166c13674bap-2, -0x1.e75f47a5cea0ap-56}},
    {0x1.4d84400000000p+0, {-0x1.0edd128b77f48p-2, -0x1.36afdcb1517aep-56}},
    {0x1.4bd3f00000000p+0, {-0x1.09aa5dce6c67cp-2, -0x1.81e2f6f695de5p-56}},
    {0x1.4a28000000000p+0, {-0x1.047e70cde81b8p-2, 0x1.07640deb4c766p-56}},
    {0x1.4880500000000p+0, {-0x1.feb215fea071dp-3, -0x1.d8daf92cdcde6p-57}},
    {0x1.46dce00000000p+0, {-0x1.f4749cb4df085p-3, 0x1.93eef6ac2639dp-57}},
    {0x1.453da00000000p+0, {-0x1.ea4455704aa70p-3, -0x1.2cc8e149bf2b8p-57}},
    {0x1.43a2700000000p+0, {-0x1.e020b92235943p-3, 0x1.40b702dadf5f5p-57}},
    {0x1.420b500000000p+0, {-0x1.d60a08b90342cp-3, 0x1.c844979b4e3b8p-66}},
    {0x1.4078300000000p+0, {-0x1.cc001f5db3af3p-3, 0x1.d84c2d281702ep-58}},
    {0x1.3ee8f00000000p+0, {-0x1.c2026ff17f6e9p-3, 0x1.3bf923a6bb324p-59}},
    {0x1.3d5da00000000p+0, {-0x1.b8119f8b81c16p-3, 0x1.96dee7c1aaf07p-58}},
    {0x1.3bd6100000000p+0, {-0x1.ae2cb6b672adcp-3, -0x1.6b61c03e9905ap-57}},
    {0x1.3a52400000000p+0, {-0x1.a453f12e6a8f4p-3, -0x1.df00ce7029a50p-58}},
    {0x1.38d2300000000p+0, {-0x1.9a878b1eba8ebp-3, -0x1.b485e7a86752bp-57}},
    {0x1.3755c00000000p+0, {-0x1.90c6ee9fcbb70p-3, -0x1.054d61e960466p-57}},
    {0x1.35dce00000000p+0, {-0x1.8711ebf50e37cp-3, -0x1.ac6b68262ca9ep-58}},
    {0x1.3467a00000000p+0, {-0x1.7d69264af562ap-3, 0x1.6ae24b2283d0dp-57}},
    {0x1.32f5d00000000p+0, {-0x1.73cb9834fd111p-3, 0x1.921964e1f80b7p-57}},
    {0x1.3187700000000p+0, {-0x1.6a39786bbce18p-3, 0x1.54204225c4de9p-58}},
    {0x1.301c800000000p+0, {-0x1.60b2fe0b09332p-3, 0x1.5b3553e069b7bp-58}},
    {0x1.2eb4f00000000p+0, {-0x1.5737f450186b1p-3, -0x1.0f9f38e2bb763p-57}},
    {0x1.2d50a00000000p+0, {-0x1.4dc7b817bc1c7p-3, -0x1.6d82b87518f61p-57}},
    {0x1.2befa00000000p+0, {-0x1.4462ea5c9aaacp-3, 0x1.b0b99758bbde3p-57}},
    {0x1.2a91d00000000p+0, {-0x1.3b08e5357ea1fp-3, -0x1.ee9fe415188aep-57}},
    {0x1.2937200000000p+0, {-0x1.31b96d53a496dp-3, 0x1.e288f53bb43b5p-57}},
    {0x1.27dfa00000000p+0, {-0x1.287523411a94cp-3, -0x1.9c57fffaf628ep-57}},
    {0x1.268b300000000p+0, {-0x1.1f3b5c1f251c2p-3, -0x1.7e2977f700880p-61}},
    {0x1.2539d00000000p+0, {-0x1.160c48e4b1bc4p-3, -0x1.239acd26423b9p-58}},
    {0x1.23eb800000000p+0, {-0x1.0ce81adccba49p-3, 0x1.68ab4302a9d0bp-57}},
    {0x1.22a0100000000p+0, {-0x1.03cdb1651eb25p-3, 0x1.0621ca38a41e8p-57}},
    {0x1.2157a00000000p+0, {-0x1.f57c38d8feceap-4, -0x1.b9d1684501d3fp-60}},
    {0x1.2012000000000p+0, {-0x1.e3706ee3047fbp-4, -0x1.09cb978023844p-58}},
    {0x1.1ecf400000000p+0, {-0x1.d179428218db2p-4, -0x1.9d48f9f667548p-59}},
    {0x1.1d8f500000000p+0, {-0x1.bf962ae9fb95bp-4, 0x1.67e69decac31ep-58}},
    {0x1.1c52300000000p+0, {-0x1.adc78265aea86p-4, -0x1.6fb1ee5d321f4p-59}},
    {0x1.1b17c00000000p+0, {-0x1.9c0bd4d4d1406p-4, -0x1.f8ef2518c8003p-59}},
    {0x1.19e0100000000p+0, {-0x1.8a6460291db15p-4, 0x1.7d45ca21dc3ecp-58}},
    {0x1.18ab100000000p+0, {-0x1.78d093e3d69aap-4, -0x1.2da64fe34ca22p-58}},
    {0x1.1778a00000000p+0, {-0x1.674ef19365971p-4, -0x1.94b9fb856049ep-60}},
    {0x1.1648d00000000p+0, {-0x1.55e0b5d0df8adp-4, 0x1.c6806feb94243p-58}},
    {0x1.151ba00000000p+0, {-0x1.4486353dbd191p-4, 0x1.c7299a85d6d0dp-59}},
    {0x1.13f0f00000000p+0, {-0x1.333dea0182924p-4, -0x1.2ab432ff4c0d5p-58}},
    {0x1.12c8c00000000p+0, {-0x1.220823c783cfcp-4, 0x1.ca5e783f1449ep-58}},
    {0x1.11a3000000000p+0, {-0x1.10e4433cae711p-4, 0x1.a4a5a8d197786p-58}},
    {0x1.107fc00000000p+0, {-0x1.ffa70d1ab83fdp-5, 0x1.cd03f64230899p-59}},
    {0x1.0f5ee00000000p+0, {-0x1.dda8b7c67ee35p-5, -0x1.4e6cad449a15cp-59}},
    {0x1.0e40600000000p+0, {-0x1.bbce1dc68da7fp-5, -0x1.e31b3f051399fp-60}},
    {0x1.0d24400000000p+0, {-0x1.9a17d7573c438p-5, 0x1.73dd1d7879a99p-59}},
    {0x1.0c0a800000000p+0, {-0x1.78867da35432ap-5, -0x1.e9e7becb27460p-59}},
    {0x1.0af2f00000000p+0, {-0x1.5714e9c03a019p-5, 0x1.7254e9d263d25p-59}},
    {0x1.09ddc00000000p+0, {-0x1.35c96baa11387p-5, 0x1.36a1757854452p-63}},
    {0x1.08cac00000000p+0, {-0x1.149ed24004529p-5, 0x1.4f28e7d894a06p-61}},
    {0x1.07b9f00000000p+0, {-0x1.e72b50813c181p-6, 0x1.15447395b308ap-61}},
    {0x1.06ab600000000p+0, {-0x1.a560d88c57abdp-6, -0x1.feabe087bbde7p-62}},
    {0x1.059ef00000000p+0, {-0x1.63d78d868c789p-6, -0x1.eb3b0582f5539p-60}},
    {0x1.0494a00000000p+0, {-0x1.22907dfea19d6p-6, 0x1.cc21f4e355fb5p-61}},
    {0x1.038c700000000p+0, {-0x1.c319744c70f25p-7, -0x1.8419ec9e807afp-61}},
    {0x1.0286500000000p+0, {-0x1.4192bb96832bfp-7, 0x1.c55162cf66d18p-61}},
    {0x1.0182400000000p+0, {-0x1.811dc14581034p-8, -0x1.a7aa9f5298192p-65}},
    {0x1.0000000000000p+0, {0x0.0p+0, 0x0.0p+0}},
};

// a b exactly as a pair, for b of at most 26 significant bits (the table's reciprocals): Dekker's
// product with the second split trivial.
static DoubleDouble TwoProdShort(double a, double b)
{
    const double p = a * b;
    const DoubleDouble as = Split(a);
    return {p, (as.hi * b - p) + as.lo * b};
}

// a^2 exactly as a pair; the two cross products of Dekker's product are one here.
static DoubleDouble TwoSquare(double a)
{
    const double p = a * a;
    const DoubleDouble as = Split(a);
    return {p, ((as.hi * as.hi - p) + 2.0 * (as.hi * as.lo)) + as.lo * as.lo};
}

// Rounds hi + lo when every value within bound of it rounds to the same double. Rounding to nearest
// is monotonic, so the two ends agreeing settles it; bound carries a factor 2 over the error proper,
// which covers the rounding of lo -/+ bound.
static bool RoundsUnambiguously(DoubleDouble v, double bound, double& result)
{
    const double lower = v.hi + (v.lo - bound);
    const double upper = v.hi + (v.lo + bound);
    if (lower != upper)
        return false;
    result = lower;
    return true;
}

bool PortableLogFast(double x, double& result)
{
    // Subnormal, zero, negative, infinite and NaN arguments are left to the full evaluation.
    if (!(x >= 0x1p-1022 && x < std::numeric_limits<double>::infinity()))
        return false;
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    int32_t e = static_cast<int32_t>(bits >> 52) - 1023;
    const int i = static_cast<int>((bits >> 45) & 127);
    double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    if (i >= 64) {
        m *= 0.5;
        e += 1;
    }
    const LogTableEntry& entry = kLogTable[i];

    // r = m c - 1 exactly: the product is exact as a pair, and p.hi - 1 is exact because p.hi is
    // within a factor 2 of 1.
    const DoubleDouble p = TwoProdShort(m, entry.c);
    const DoubleDouble r = TwoSum(p.hi - 1.0, p.lo);

    // log1p(r) = r - r^2/2 + t with t = r^3 (1/3 - r/4 + ... - r^7/10). r^2/2 is kept in two words
    // (the dropped r.lo^2 / 2 is below 2^-106 r^2); t is below r^2/300 and is evaluated in double.
    const DoubleDouble r2 = TwoSquare(r.hi);
    const double halfSquareHi = 0.5 * r2.hi;
    const double halfSquareLo = 0.5 * r2.lo + r.hi * r.lo;
    const double w = r.hi;
    const double q = 1.0 / 3.0 + w * (-0.25 + w * (0.2 + w * (-1.0 / 6.0 + w * (1.0 / 7.0 + w * (-0.125 +
                     w * (1.0 / 9.0 + w * -0.1))))));
    const double t = (w * w * w) * q;

    // s + r - r^2/2 + t: the leading words of s, r and r^2/2 summed exactly, the small words in double.
    const DoubleDouble s = e == 0 ? entry.minusLogC : Add(MulD(kLn2, static_cast<double>(e)), entry.minusLogC);
    const DoubleDouble u = TwoSum(r.hi, -halfSquareHi);
    const DoubleDouble sum = TwoSum(s.hi, u.hi);
    const double lo = sum.lo + (u.lo + (((s.lo + r.lo) - halfSquareLo) + t));
    const DoubleDouble v = QuickTwoSum(sum.hi, lo);

    // Error of t: two roundings for r^3, under two for q, one for the product, and r.hi in place of r
    // counts as three; the five additions of the small words add five of their sum, which is below
    // |t| + 2^-51 (|s| + |r|). In all below 13 * 2^-53 < 2^-49 of |t|, with the terms past r^10 (less
    // than 2^-57 |t|). The rest: the table and ln 2 (2^-106 relative), e ln 2 + ln(1/c) (3 * 2^-106),
    // r.lo^2 / 2, and the additions' share 2^-101.7 (|s| + |r|): within 2^-100 (|s| + |r|).
    const double bound = 0x1p-48 * std::fabs(t) + 0x1p-99 * (std::fabs(s.hi) + std::fabs(r.hi));
    return RoundsUnambiguously(v, bound, result);
}

double PortableLog(double x)
{
    double result;
    if (PortableLogFast(x, result))
        return result;
    return PortableLogExtended(x).hi;
}

static_assert(sizeof(LogTableEntry) == 3 * sizeof(double), "table rows are read as three doubles");

const double* PortableLogTableRows() { return &kLogTable[0].c; }

// One function of n arguments: four at a time by its four-wide form at the AVX2 level, the rest one by
// one. The four-wide form gives each lane the bits of the one-argument form.
using FourWide = void (*)(const double*, double*);
static void Batched([[maybe_unused]] FourWide four, double (*one)(double), const double* x, double* result, int32_t n)
{
    int32_t i = 0;
#if defined(ECHOCANCEL_X86_FORMS)
    if (ProcessorLevelAtLeast(ProcessorLevel::Avx2Fma)) {
        for (; i + 4 <= n; i += 4)
            four(x + i, result + i);
    }
#endif
    for (; i < n; ++i)
        result[i] = one(x[i]);
}

#if defined(ECHOCANCEL_X86_FORMS)
static constexpr FourWide kLogFour = PortableLogFourAvx2;
static constexpr FourWide kSineFour = PortableSineFourAvx2;
#else
static constexpr FourWide kLogFour = nullptr;
static constexpr FourWide kSineFour = nullptr;
#endif

void PortableLogMany(const double* x, double* result, int32_t n)
{
    Batched(kLogFour, PortableLog, x, result, n);
}

// ---- Sine -----------------------------------------------------------------------------------------

// pi / 2 in four words (about 215 bits), so that the reduction keeps 100 bits even next to a multiple.
static constexpr double kHalfPi[4] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54, -0x1.f1976b7ed8fbcp-110,
                                      0x1.4cf98e804177dp-164};

// (-1)^k / (2k + 1)!, k = 0..14: sin r = r * sum over r^2k; |r| <= pi/4 leaves terms below 2^-110.
static constexpr DoubleDouble kSineSeries[] = {
    {0x1.0000000000000p+0, 0.0},
    {-0x1.5555555555555p-3, -0x1.5555555555555p-57},
    {0x1.1111111111111p-7, 0x1.1111111111111p-63},
    {-0x1.a01a01a01a01ap-13, -0x1.a01a01a01a01ap-73},
    {0x1.71de3a556c734p-19, -0x1.c154f8ddc6c00p-73},
    {-0x1.ae64567f544e4p-26, 0x1.c062e06d1f209p-80},
    {0x1.6124613a86d09p-33, 0x1.f28e0cc748ebep-87},
    {-0x1.ae7f3e733b81fp-41, -0x1.1d8656b0ee8cbp-97},
    {0x1.952c77030ad4ap-49, 0x1.ac981465ddc6cp-103},
    {-0x1.2f49b46814157p-57, -0x1.2650f61dbdcb4p-112},
    {0x1.71b8ef6dcf572p-66, -0x1.d043ae40c4647p-120},
    {-0x1.761b41316381ap-75, 0x1.3423c7d91404fp-130},
    {0x1.3f3ccdd165fa9p-84, -0x1.58ddadf344487p-139},
    {-0x1.d1ab1c2dccea3p-94, -0x1.054d0c78aea14p-149},
    {0x1.259f98b4358adp-103, 0x1.eaf8c39dd9bc5p-157},
};

// (-1)^k / (2k)!, k = 0..14: cos r = sum over r^2k.
static constexpr DoubleDouble kCosineSeries[] = {
    {0x1.0000000000000p+0, 0.0},
    {-0x1.0000000000000p-1, 0.0},
    {0x1.5555555555555p-5, 0x1.5555555555555p-59},
    {-0x1.6c16c16c16c17p-10, 0x1.f49f49f49f49fp-65},
    {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76},
    {-0x1.27e4fb7789f5cp-22, -0x1.cbbc05b4fa99ap-76},
    {0x1.1eed8eff8d898p-29, -0x1.2aec959e14c06p-83},
    {-0x1.93974a8c07c9dp-37, -0x1.05d6f8a2efd1fp-92},
    {0x1.ae7f3e733b81fp-45, 0x1.1d8656b0ee8cbp-101},
    {-0x1.6827863b97d97p-53, -0x1.eec01221a8b0bp-107},
    {0x1.e542ba4020225p-62, 0x1.ea72b4afe3c2fp-120},
    {-0x1.0ce396db7f853p-70, 0x1.aebcdbd20331cp-124},
    {0x1.f2cf01972f578p-80, -0x1.9ada5fcc1ab14p-135},
    {-0x1.88e85fc6a4e5ap-89, 0x1.71c37ebd16540p-143},
    {0x1.0a18a2635085dp-98, 0x1.b9e2e28e1aa54p-153},
};

static constexpr double kSineLimit = 0x1p40;

DoubleDouble PortableSineExtended(double x)
{
    const double ax = std::fabs(x);
    if (!(ax < kSineLimit))
        return {std::sin(x), 0.0};  // huge, infinite or NaN: outside what the generators produce
    if (x == 0.0)
        return {x, 0.0};  // keeps the sign of zero

    // r = ax - n pi/2 with each product n * word exact and the leading difference exact.
    const int64_t n = static_cast<int64_t>(ax * kSineTwoOverPi + 0.5);
    const double nd = static_cast<double>(n);
    DoubleDouble r = {ax, 0.0};
    for (const double word : kHalfPi) {
        const DoubleDouble p = TwoProd(nd, word);
        r = Add(r, {-p.hi, -p.lo});
    }

    const DoubleDouble w = Mul(r, r);
    DoubleDouble v = (n & 1) == 0 ? Mul(r, Polynomial(kSineSeries, 15, w)) : Polynomial(kCosineSeries, 15, w);
    if ((n & 2) != 0)
        v = Neg(v);
    if (x < 0.0)
        v = Neg(v);
    return v;
}


// ---- Fast sine -------------------------------------------------------------------------------------
//
// Reduction by pi/2 (Cody and Waite) to r in [-pi/4, pi/4], then a second reduction r = j/64 + s with
// |s| <= 1/128 and the table of S = sin(j/64), C = cos(j/64). Both sin r and cos r take the form
//   L cos s + M sin s = L + M s + (L (cos s - 1) + M (sin s - s)),
// with (L, M) = (S, C) for sin r and (C, -S) for cos r. L + M s is taken in two words, the bracket
// (below 2^-15 of the result) in double.


struct SineTableEntry {
    DoubleDouble sine;    // sin(j/64), within 2^-106 of it
    DoubleDouble cosine;  // cos(j/64)
};

// From scripts/portable_math_tables.py; j = 0..51 covers |r| <= pi/4 + 1/128.
static constexpr SineTableEntry kSineTable[52] = {
    {{0x0.0p+0, 0x0.0p+0}, {0x1.0000000000000p+0, 0x0.0p+0}},
    {{0x1.fffaaaaeeeed5p-7, -0x1.2ab639a9f0776p-63}, {0x1.fff000155549fp-1, 0x1.28a28a03a5ef3p-55}},
    {{0x1.ffeaaaeeee86fp-6, -0x1.cd406fb224ae2p-60}, {0x1.ffc00155527d3p-1, -0x1.3b54492d89b5bp-55}},
    {{0x1.7fdc01032fba9p-5, -0x1.599bdf46e997ap-59}, {0x1.ff7006bfdf99fp-1, -0x1.8b3b560648d5fp-56}},
    {{0x1.ffaaaeeed4edbp-5, -0x1.2d16d32684b69p-59}, {0x1.ff0015549f4d3p-1, 0x1.328387b99426fp-55}},
    {{0x1.3facb12d1755bp-4, -0x1.921915299468bp-58}, {0x1.fe7034129ef6fp-1, -0x1.cbf4337c96f97p-57}},
    {{0x1.7f701032550e4p-4, 0x1.afc2d1800501ap-60}, {0x1.fdc06bf7e6b9bp-1, 0x1.31902b535f8dbp-55}},
    {{0x1.bf1b78568391dp-4, 0x1.e91841dea4cc8p-58}, {0x1.fcf0c800e99b1p-1, 0x1.ea3d786d186acp-57}},
    {{0x1.feaaeee86ee36p-4, -0x1.afcb2bcc6f03bp-59}, {0x1.fc015527d5bd3p-1, 0x1.b68f35094efb8p-55}},
    {{0x1.1f0d3d7afceafp-3, -0x1.6ef95099769a5p-57}, {0x1.faf22263c4bd3p-1, -0x1.52ace133a2769p-58}},
    {{0x1.3eb312c5d66cbp-3, 0x1.47d666b66cb91p-57}, {0x1.f9c340a7cc428p-1, 0x1.c5b6b063b7462p-55}},
    {{0x1.5e44fcfa126f3p-3, -0x1.6f443063f89b6p-57}, {0x1.f874c2e1eecf6p-1, -0x1.c6514e1332b16p-55}},
    {{0x1.7dc102fbaf2b5p-3, 0x1.5ab50e23c97c3p-59}, {0x1.f706bdf9ece1cp-1, -0x1.698c80c36dcb4p-55}},
    {{0x1.9d252d0cec312p-3, 0x1.9c43d80b1137dp-58}, {0x1.f57948cff6797p-1, 0x1.e3a0d3e03b1d4p-57}},
    {{0x1.bc6f84edc6199p-3, 0x1.9c1a56a7b0cabp-57}, {0x1.f3cc7c3b3d16ep-1, -0x1.21a3ad28a3494p-57}},
    {{0x1.db9e15fb5a5d0p-3, -0x1.32e20d6cc6fc2p-57}, {0x1.f20073086649fp-1, 0x1.b940416c1984bp-56}},
    {{0x1.faaeed4f31577p-3, -0x1.15d88508e32b8p-57}, {0x1.f01549f7deea1p-1, 0x1.d3c1e99e5cafdp-55}},
    {{0x1.0cd00cef36436p-2, -0x1.9fb0a0c93e2b4p-56}, {0x1.ee0b1fbc0f11cp-1, -0x1.bfd2380bbc3b1p-59}},
    {{0x1.1c37d64c6b876p-2, 0x1.46076fe0dcff4p-56}, {0x1.ebe214f76efa8p-1, -0x1.02f9f12ba543ep-55}},
    {{0x1.2b8ddc43eb49fp-2, 0x1.1553899f2d807p-57}, {0x1.e99a4c3a7cd83p-1, -0x1.2264b1bc53ce8p-55}},
    {{0x1.3ad129769d3d8p-2, 0x1.03d550487839ap-63}, {0x1.e733ea0193d40p-1, -0x1.6428b3546ce13p-55}},
    {{0x1.4a00c9b0f3d20p-2, 0x1.823ba6bb08eadp-56}, {0x1.e4af14b2a449cp-1, -0x1.68ca02e8a6833p-55}},
    {{0x1.591bc9fa2f597p-2, 0x1.7c74bac3fe0cbp-57}, {0x1.e20bf49acd6c1p-1, -0x1.660aec7ef636bp-58}},
    {{0x1.682138a38d7f7p-2, -0x1.d889202444aadp-56}, {0x1.df4ab3ebd875ep-1, -0x1.e2d8a7e6736c4p-55}},
    {{0x1.7710255764214p-2, -0x1.6ead7314bb6cep-57}, {0x1.dc6b7eb995912p-1, 0x1.4b364776dcd35p-58}},
    {{0x1.85e7a12826949p-2, 0x1.8a40e9b5face0p-56}, {0x1.d96e82f71a9dcp-1, 0x1.ff61bd5d2039dp-55}},
    {{0x1.94a6be9f546c5p-2, -0x1.69ce13e683f58p-56}, {0x1.d653f073e4040p-1, -0x1.76236434bec37p-55}},
    {{0x1.a34c91cc50ccap-2, -0x1.a310e3b50cecdp-58}, {0x1.d31bf8d8d7c06p-1, 0x1.e60dd3089cbddp-56}},
    {{0x1.b1d8305321617p-2, -0x1.ae242cb99f519p-56}, {0x1.cfc6cfa52ad9fp-1, 0x1.8b5b5508f2a0dp-55}},
    {{0x1.c048b17b140a3p-2, 0x1.19fe6757e9fa7p-57}, {0x1.cc54aa2b2972ep-1, 0x1.4ee162ba83a98p-57}},
    {{0x1.ce9d2e3d4a51fp-2, -0x1.2fc8a12dae298p-57}, {0x1.c8c5bf8ce1a84p-1, 0x1.ab3d1a1590123p-56}},
    {{0x1.dcd4c15329c9ap-2, 0x1.0d4c6e171fd9ap-56}, {0x1.c51a48b8b175ep-1, -0x1.1bbb43b9aa880p-57}},
    {{0x1.eaee8744b05f0p-2, -0x1.789b43c9b027dp-58}, {0x1.c1528065b7d50p-1, -0x1.892111312e828p-55}},
    {{0x1.f8e99e76abc97p-2, 0x1.9d950af2d00a3p-58}, {0x1.bd6ea310294f5p-1, 0x1.31bbcc88c109dp-56}},
    {{0x1.0362939c69955p-1, -0x1.2d8cd78397b01p-55}, {0x1.b96eeef58840ep-1, 0x1.45a3cc78fade0p-58}},
    {{0x1.0a4021e9e1001p-1, -0x1.6f643a13914f6p-55}, {0x1.b553a410c104ep-1, 0x1.8ff7947027a15p-58}},
    {{0x1.110d0c4b69c3bp-1, 0x1.d918998809981p-55}, {0x1.b11d04162a4c6p-1, 0x1.1dd561efbc0c2p-56}},
    {{0x1.17c8e5f2eedb0p-1, 0x1.35e57102e2488p-57}, {0x1.accb526f69de5p-1, 0x1.8fb6a8dd6b6ccp-55}},
    {{0x1.1e7343236574cp-1, 0x1.22a3fa4f41d5ap-56}, {0x1.a85ed4373e02dp-1, 0x1.9be06385ec792p-57}},
    {{0x1.250bb93788bbbp-1, 0x1.ea3d02457bccep-56}, {0x1.a3d7d0352bdcfp-1, -0x1.68dbaeca19669p-55}},
    {{0x1.2b91dea88421ep-1, -0x1.fa371db216ab0p-55}, {0x1.9f368ed912f85p-1, -0x1.1d200c5791606p-55}},
    {{0x1.32054b148bc4fp-1, 0x1.f6b42095a135bp-55}, {0x1.9a7b5a36a6514p-1, 0x1.722cfcc9fa7a9p-55}},
    {{0x1.386597456282bp-1, -0x1.10fada93b07a8p-56}, {0x1.95a67e00cb1fdp-1, -0x1.0befda21f862dp-55}},
    {{0x1.3eb25d36cd53ap-1, -0x1.be570e1570fc0p-58}, {0x1.90b84784ddaf7p-1, -0x1.0feb10ab93b87p-56}},
    {{0x1.44eb381cf386bp-1, -0x1.3ed6c1e6a5505p-55}, {0x1.8bb105a5dc900p-1, 0x1.863e03e9474c1p-55}},
    {{0x1.4b0fc46aab761p-1, 0x1.0da05738cc59cp-61}, {0x1.869108d77a6c6p-1, 0x1.338ffe2bfe9ddp-56}},
    {{0x1.511f9fd7b351cp-1, -0x1.5c0e861c48831p-55}, {0x1.8158a31916d5dp-1, -0x1.de8b90b8228dep-57}},
    {{0x1.571a6966d59b3p-1, 0x1.c843b4d0fb197p-58}, {0x1.7c0827f09e54fp-1, -0x1.c73d6d72aee68p-57}},
    {{0x1.5cffc16bf8f0dp-1, 0x1.96cb370eb578ap-55}, {0x1.769fec655211fp-1, -0x1.827d5cf8c68c5p-57}},
    {{0x1.62cf49921ac79p-1, -0x1.edd9855b6241ap-55}, {0x1.712046fa77678p-1, 0x1.425b0a5029c81p-55}},
    {{0x1.6888a4e134b2fp-1, -0x1.6b7d37644d5e6p-55}, {0x1.6b898fa9efb5dp-1, 0x1.15ac786ccf4b2p-56}},
    {{0x1.6e2b77c40bde1p-1, -0x1.0e729857fad53p-56}, {0x1.65dc1fdeb8cbap-1, -0x1.97c1b47337c77p-58}},
};

static constexpr double kSineFastLimit = 8.0;

bool PortableSineFast(double x, double& result)
{
    const double ax = std::fabs(x);
    // Tiny arguments (sin x rounds to x there, and the cubes would underflow) and those beyond
    // 8 go to the full evaluation, as do NaN and infinity.
    if (!(ax >= 0x1p-200 && ax < kSineFastLimit))
        return false;

    // r = ax - n pi/2. n C1 is exact and so is ax - n C1: where n > 0, ax >= 0.5 and the difference is
    // a multiple of 2^-53 below 1 in magnitude. n C2 and n C3 are exact too. The words leave 2^-150 of
    // pi/2 out, so r is within 5 * 2^-150 + 2^-105 |r| of the exact difference.
    const int n = static_cast<int>(ax * kSineTwoOverPi + 0.5);
    const double nd = static_cast<double>(n);
    const double a = ax - nd * kSineHalfPiShort[0];
    DoubleDouble r = TwoSum(a, -(nd * kSineHalfPiShort[1]));
    r = TwoSum(r.hi, r.lo - nd * kSineHalfPiShort[2]);

    // sin is odd and cos even: continue with |r| and note the sign.
    bool negative = (n & 2) != 0;
    if (r.hi < 0.0) {
        r = Neg(r);
        if ((n & 1) == 0)
            negative = !negative;
    }
    if (x < 0.0)
        negative = !negative;

    // j nearest to 64 r.hi; 64 r.hi - j is exact (a multiple of ulp(64 r.hi) below 1), so s.hi is too.
    const double scaled = 64.0 * r.hi;
    const int j = static_cast<int>(scaled + 0.5);
    if (j > 51)
        return false;
    const DoubleDouble s = TwoSum((scaled - j) * 0.015625, r.lo);
    const SineTableEntry& entry = kSineTable[j];

    // cos s - 1 and sin s - s on |s| <= 1/128 (Taylor terms up to s^8 and s^9; the next are below
    // 2^-76 of the two polynomials), evaluated in double with s.hi.
    const double z = s.hi * s.hi;
    const double cosMinusOne = z * (-0.5 + z * (1.0 / 24.0 + z * (-1.0 / 720.0 + z * (1.0 / 40320.0))));
    const double sinMinusS = (z * s.hi) * (-1.0 / 6.0 + z * (1.0 / 120.0 + z * (-1.0 / 5040.0 + z * (1.0 / 362880.0))));

    const bool cosine = (n & 1) != 0;
    const DoubleDouble l = cosine ? entry.cosine : entry.sine;
    const DoubleDouble m = cosine ? Neg(entry.sine) : entry.cosine;
    const double lPart = l.hi * cosMinusOne;
    const double mPart = m.hi * sinMinusS;

    // L + M s + bracket: the leading words of L and M s summed exactly, the small words in double
    // (M.lo s.lo, below 2^-106 |M s|, is left out).
    const DoubleDouble p = TwoProd(m.hi, s.hi);
    const DoubleDouble sum = TwoSum(l.hi, p.hi);
    const double lo = sum.lo + ((l.lo + p.lo) + ((m.hi * s.lo + m.lo * s.hi) + (lPart + mPart)));
    const DoubleDouble v = QuickTwoSum(sum.hi, lo);

    // Error of the bracket: each polynomial within 4 roundings of its value (s.hi for s counts as one),
    // then the hi words of L and M for the constants, the two products and their sum, and four
    // additions of the small words: below 11 * 2^-53 < 2^-49 of |L (cos s - 1)| + |M (sin s - s)|. The
    // rest: the table (2^-106 of |L| and |M|), the small words' cross products and additions
    // (2^-101 (|L| + |M s|)), the reduction (2^-105 |r|, plus 2^-147 where n > 0), all within
    // 2^-100 (|L| + |M s| + |r|) + 2^-147.
    const double reductionError = n == 0 ? 0.0 : 0x1p-146;
    const double bound = 0x1p-48 * (std::fabs(lPart) + std::fabs(mPart)) +
                         0x1p-99 * (std::fabs(l.hi) + std::fabs(m.hi * s.hi) + r.hi) + reductionError;
    if (!RoundsUnambiguously(v, bound, result))
        return false;
    if (negative)
        result = -result;
    return true;
}

double PortableSine(double x)
{
    double result;
    if (PortableSineFast(x, result))
        return result;
    return PortableSineExtended(x).hi;
}

static_assert(sizeof(SineTableEntry) == 4 * sizeof(double), "table rows are read as four doubles");

const double* PortableSineTableRows() { return &kSineTable[0].sine.hi; }

void PortableSineMany(const double* x, double* result, int32_t n)
{
    Batched(kSineFour, PortableSine, x, result, n);
}
