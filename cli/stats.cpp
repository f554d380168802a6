/*
 * Turns raw component values into a summary, percentiles and a histogram through an accumulator
 * that is filled, merged and then read. Integers of 8 and 16 bits are tallied value by value, and
 * their figures come from those tallies. Wider types first collect extremes and moments;
 * begin_second_pass() then lays out bins between the extremes, and the same values must be added
 * again before percentiles or bars can be read. Pieces made by fresh() share their source's bin
 * layout, so merge() can add bins index by index.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "conventions.h"

namespace odqcli {

namespace {

// Values are summed in blocks: the block's mean and squared deviations come from values
// still in cache, and blocks merge by Chan's formula, so no running sum grows large.
constexpr uint64_t k_block = 4096;
// Flipping this bit makes signed values sort as unsigned ones: -1 becomes 0x7FFFFFFFFFFFFFFF and 0
// becomes 0x8000000000000000.
constexpr uint64_t k_sign = uint64_t(1) << 63;

// Merges moments (count, pivot, mean about the pivot, squared deviations) of b into a.
void merge_moments(uint64_t *n, long double *pivot, long double *mean, long double *m2, uint64_t nb,
                   long double pivot_b, long double mean_b, long double m2_b) {
    // Returning here also keeps total below from being zero when both sides are empty.
    if (nb == 0) return;
    // An empty a takes over b's pivot too, so the mean stays small relative to it.
    if (*n == 0) {
        *n = nb;
        *pivot = pivot_b;
        *mean = mean_b;
        *m2 = m2_b;
        return;
    }
    // Example: {1, 3} has pivot 1, mean 1, m2 2, and {5} has pivot 5, mean 0, m2 0. Then delta is
    // 4 + 0 - 1 = 3, the mean becomes 1 + 3 * 1/3 = 2 (that is 3 in absolute terms) and m2 becomes
    // 2 + 9 * 2/3 = 8.
    long double na = *n, nbd = nb, total = na + nbd;
    // The pivots are subtracted first, so that two large, close pivots cancel before the small
    // means come in.
    long double delta = (pivot_b - *pivot) + mean_b - *mean;
    *mean += delta * (nbd / total);
    *m2 += m2_b + delta * delta * (na * nbd / total);
    *n += nb;
}

// The bar of offset d from min, of span = max - min: floor(16 d / span), exactly.
unsigned bar_of_offset(uint64_t d, uint64_t span) {
    // A single value has no span to divide by; it belongs to bar 0.
    if (span == 0) return 0;
    // With d at most span and span below 2^59, d * 16 stays below 2^63; larger spans need the
    // 128-bit product.
    uint64_t b = span < (uint64_t(1) << 59)
                     ? d * k_histogram_bars / span
                     : uint64_t(static_cast<unsigned __int128>(d) * k_histogram_bars / span);
    // d == span gives 16, one past the end, and goes to the last bar: for span 100, d = 99 gives
    // 15 and d = 100 gives 16, cut to 15.
    return unsigned(std::min<uint64_t>(b, k_histogram_bars - 1));
}

// Maps a value to a uint64 whose order is the value order. Signed types are widened to 64 bits
// before the flip, so one key form serves every width; value_of_key() reverses it.
template <typename T>
uint64_t key_of(T v) {
    if constexpr (std::is_signed<T>::value) return uint64_t(int64_t(v)) ^ k_sign;
    return uint64_t(v);
}

// Decimal text of a 128-bit integer, written backwards from the end of the buffer. The longest
// result has 39 digits, a sign and the terminator, which fit in 48 bytes.
std::string int_text(__int128 v) {
    bool negative = v < 0;
    // Negating as unsigned is defined even for the lowest __int128, whose positive counterpart
    // does not exist.
    unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : v;
    char buf[48], *at = buf + sizeof buf;
    *--at = 0;
    // The body runs before the test, so zero still yields one digit.
    do {
        *--at = char('0' + unsigned(u % 10));
        u /= 10;
    } while (u);
    if (negative) *--at = '-';
    return at;
}

// a + d * num / den (num < den) as a decimal of up to `places` places, rounded to the
// nearest, trailing zeros dropped: a number JSON reads too.
std::string interpolation_text(__int128 a, unsigned __int128 d, uint64_t num, uint64_t den,
                               unsigned places) {
    unsigned __int128 part = d * num;  // d < 2^64, num < 2^60
    __int128 whole = a + __int128(part / den);
    uint64_t scale = 1;
    for (unsigned i = 0; i < places; ++i) scale *= 10;
    // The remainder is below den, at most 2^60, and scale is 10^6 for the 6 places used here, so
    // the product fits easily in 128 bits. Adding den / 2 rounds halves up.
    uint64_t r = uint64_t((part % den * scale + den / 2) / den);
    // Rounding can reach a full unit, as 0.9999996 does at 6 places; it is carried into the whole
    // part.
    if (r == scale) {
        whole += 1;
        r = 0;
    }
    if (r == 0) return int_text(whole);
    // whole is the floor and r counts upwards from it, so a negative result must be recast as a
    // sign and a magnitude. For a = -3, d = 2, num/den = 25/100: whole is -3 and r 500000, which
    // become -2 and 500000, giving "-2.5".
    bool negative = whole < 0;
    if (negative) {
        whole += 1;  // -5 + 0.25 is -(4 + 0.75)
        r = scale - r;
    }
    std::string fraction = std::to_string(r);
    // Leading zeros lost by to_string are put back: 50000 at 6 places becomes "050000", then "05"
    // once the trailing zeros go. r is not zero here, so a digit always remains.
    fraction.insert(0, places - fraction.size(), '0');
    fraction.erase(fraction.find_last_not_of('0') + 1);
    // The sign is written apart from the whole part because that may now be 0, as in "-0.5".
    return (negative ? "-" : "") + int_text(negative ? -whole : whole) + "." + fraction;
}

}  // namespace

// For integers from 0 to 10, edge 3 has part 30: whole 1 and remainder 14, so 14 * 625 = 8750
// gives "1.875". An index past the last edge gives the maximum for integers but throws from at()
// for other values, as does any index when there are no edges.
std::string summary::edge_text(size_t i, std::string (*real)(double)) const {
    if (!integers || edges.empty()) return real(edges.at(i));
    const size_t bars = edges.size() - 1;
    if (i >= bars) return int_text(imax);
    // min + span * i / bars, as an integer and a remainder of sixteenths.
    unsigned __int128 part = static_cast<unsigned __int128>(imax - imin) * i;
    __int128 whole = imin + __int128(part / bars);
    unsigned r = unsigned(part % bars) * (16 / unsigned(bars));  // bars is 16 or 1
    if (r == 0) return int_text(whole);
    bool negative = whole < 0;
    if (negative) {
        whole += 1;  // -5 + 4/16 is -(4 + 12/16)
        r = 16 - r;
    }
    char digits[8];
    // Four digits with leading zeros are needed because 1/16 is 0.0625, not 0.625.
    std::snprintf(digits, sizeof digits, "%04u", r * 625);  // r / 16 has four decimals
    std::string fraction = digits;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return (negative ? "-" : "") + int_text(negative ? -whole : whole) + "." + fraction;
}

// Refusing other types here is what lets add() treat every width that is not 8, 16 or 32 as 64
// bits. A counted type gets its full range of bins at once, 256 or 65536, with bin 0 standing for
// -128 or -32768 when signed.
accumulator::accumulator(const primitive_info &type) : type_(type) {
    if (!type_.numeric()) throw failure("no statistics for a component type the tool cannot read");
    integers_ = type_.k != kind::floating;
    if (type_.bits <= 16 && integers_) {
        counted_ = true;
        bins_.assign(size_t(1) << type_.bits, 0);
        offset_ = type_.k == kind::signed_int ? -(int64_t(1) << (type_.bits - 1)) : 0;
    }
}

// Copies everything, then clears only what this stage accumulates, so that merging the piece back
// counts nothing twice.
accumulator accumulator::fresh() const {
    accumulator a = *this;
    std::fill(a.bins_.begin(), a.bins_.end(), 0);
    std::fill(a.bars_.begin(), a.bars_.end(), 0);
    // In the second pass the count, extremes and moments are finished results that add_typed()
    // needs to place values, so the copy keeps them.
    if (!second_) {
        a.count_ = a.nan_ = a.pos_inf_ = a.neg_inf_ = 0;
        a.kmin_ = a.kmax_ = 0;
        a.min_ = a.max_ = 0;
        a.pivot_ = a.mean_ = a.m2_ = 0;
    }
    return a;
}

// Undoes key_of(). The 128-bit result holds the whole range of both int64 and uint64.
__int128 accumulator::value_of_key(uint64_t key) const {
    return type_.k == kind::signed_int ? __int128(int64_t(key ^ k_sign)) : __int128(key);
}

// One loop per stage: tally narrow integers, bin wide values in the second pass, or collect
// extremes and moments in the first.
template <typename T>
void accumulator::add_typed(const uint8_t *base, uint64_t n, uint64_t stride) {
    const uint64_t step = stride * sizeof(T);
    // memcpy reads the value without requiring base to be aligned for T.
    auto at = [&](uint64_t i) {
        T v;
        std::memcpy(&v, base + i * step, sizeof(T));
        return v;
    };
    if (counted_) {
        uint64_t *bins = bins_.data();
        // For int8, offset_ is -128, so -128 lands in bin 0 and -1 in bin 127.
        for (uint64_t i = 0; i < n; ++i) ++bins[int64_t(at(i)) - offset_];
        return;
    }
    if (second_) {
        // No finite value was seen in the first pass, so begin_second_pass() left bins_ and bars_
        // empty and there is nothing to index.
        if (count_ == 0) return;
        uint64_t *bins = bins_.data(), *bars = bars_.data();
        if constexpr (std::is_integral<T>::value) {
            const uint64_t span = kmax_ - kmin_, w = iwidth_;
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t k = key_of(at(i));
                // Clamping to the first pass's range keeps both indexes in bounds whatever value
                // turns up.
                uint64_t d = k < kmin_ ? 0 : std::min(k - kmin_, span);
                ++bins[w == 1 ? d : d / w];
                ++bars[bar_of_offset(d, span)];
            }
            return;
        }
        const uint64_t last = bins_.size() - 1;
        const double extent = max_ * scale_ - origin_;
        for (uint64_t i = 0; i < n; ++i) {
            double v = double(at(i));
            // Non-finite values were counted in the first pass and have no bin.
            if (!std::isfinite(v)) continue;
            double x = v * scale_ - origin_;
            double b = extent > 0 ? std::floor(x / width_) : 0;
            // The maximum itself falls one past the end and joins the last bin. The comparisons
            // come before the cast because converting an out-of-range double to an integer is
            // undefined.
            ++bins[b < 0 ? 0 : b >= double(last) ? last : uint64_t(b)];
            double t = extent > 0 ? std::floor(x / extent * k_histogram_bars) : 0;
            ++bars[t < 0 ? 0 : t >= k_histogram_bars ? k_histogram_bars - 1 : unsigned(t)];
        }
        return;
    }
    // Deviations from the block's first value: exact for integers of up to 53 bits apart,
    // and for float64 in long double, where neither a sum nor a square overflows.
    using wide =
        typename std::conditional<std::is_same<T, double>::value, long double, double>::type;
    wide block[k_block];
    for (uint64_t start = 0; start < n; start += k_block) {
        uint64_t end = std::min(n, start + k_block), m = 0;
        wide sum = 0;
        long double pivot = 0;
        if constexpr (std::is_integral<T>::value) {
            const T first = at(start);
            uint64_t lo = key_of(first), hi = lo;
            for (uint64_t i = start; i < end; ++i) {
                T v = at(i);
                uint64_t k = key_of(v);
                lo = std::min(lo, k);
                hi = std::max(hi, k);
                // The difference is taken in 128 bits since that of two 64-bit values may not fit
                // in 64: INT64_MAX - INT64_MIN is 2^64 - 1.
                wide d = wide(__int128(v) - __int128(first));
                block[m++] = d;
                sum += d;
            }
            // count_ must still be the count before this block: zero means kmin_ and kmax_ hold no
            // value yet. merge_moments() raises it only afterwards.
            if (count_ == 0 || lo < kmin_) kmin_ = lo;
            if (count_ == 0 || hi > kmax_) kmax_ = hi;
            pivot = static_cast<long double>(first);
        } else {
            double first = 0, lo = 0, hi = 0;
            for (uint64_t i = start; i < end; ++i) {
                double v = double(at(i));
                if (!std::isfinite(v)) {
                    ++(std::isnan(v) ? nan_ : v > 0 ? pos_inf_ : neg_inf_);
                    continue;
                }
                // The first finite value becomes the pivot and starts both extremes; a leading NaN
                // must not.
                if (m == 0) first = lo = hi = v;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                wide d = wide(v) - wide(first);
                block[m++] = d;
                sum += d;
            }
            // A block without finite values would otherwise divide by zero below and bring in a
            // false extreme of 0.
            if (m == 0) continue;
            if (count_ == 0 || lo < min_) min_ = lo;
            if (count_ == 0 || hi > max_) max_ = hi;
            pivot = first;
        }
        // This mean is relative to the pivot. For 10, 12, 17 the deviations are 0, 2, 7, the mean
        // is 3 and m2 is 9 + 1 + 16 = 26.
        wide mean = sum / wide(m), m2 = 0;
        for (uint64_t i = 0; i < m; ++i) m2 += (block[i] - mean) * (block[i] - mean);
        merge_moments(&count_, &pivot_, &mean_, &m2_, m, pivot, mean, m2);
    }
}

// Picks the C++ type for the stored width and kind. stride counts components, not bytes;
// add_typed() multiplies it by the size.
void accumulator::add(const uint8_t *base, uint64_t n, uint64_t stride) {
    bool is_signed = type_.k == kind::signed_int;
    switch (type_.bits) {
        case 8:
            return is_signed ? add_typed<int8_t>(base, n, stride)
                             : add_typed<uint8_t>(base, n, stride);
        case 16:
            return is_signed ? add_typed<int16_t>(base, n, stride)
                             : add_typed<uint16_t>(base, n, stride);
        case 32:
            if (type_.k == kind::floating) return add_typed<float>(base, n, stride);
            return is_signed ? add_typed<int32_t>(base, n, stride)
                             : add_typed<uint32_t>(base, n, stride);
        default:
            if (type_.k == kind::floating) return add_typed<double>(base, n, stride);
            return is_signed ? add_typed<int64_t>(base, n, stride)
                             : add_typed<uint64_t>(base, n, stride);
    }
}

// Both sides must have the same type and stage, and in the second pass the same bins, as pieces
// from fresh() do.
void accumulator::merge(const accumulator &other) {
    for (size_t i = 0; i < bins_.size() && i < other.bins_.size(); ++i) bins_[i] += other.bins_[i];
    for (size_t i = 0; i < bars_.size() && i < other.bars_.size(); ++i) bars_[i] += other.bars_[i];
    // Second-pass pieces carry copies of the same first-pass totals; adding those would count
    // every value again.
    if (counted_ || second_) return;
    nan_ += other.nan_;
    pos_inf_ += other.pos_inf_;
    neg_inf_ += other.neg_inf_;
    // The non-finite counts are added before this return, since a piece may hold nothing but NaN.
    // Its unset extremes must not be merged.
    if (other.count_ == 0) return;
    // Taken before merge_moments() changes count_.
    bool first = count_ == 0;
    if (first || other.kmin_ < kmin_) kmin_ = other.kmin_;
    if (first || other.kmax_ > kmax_) kmax_ = other.kmax_;
    if (first || other.min_ < min_) min_ = other.min_;
    if (first || other.max_ > max_) max_ = other.max_;
    merge_moments(&count_, &pivot_, &mean_, &m2_, other.count_, other.pivot_, other.mean_,
                  other.m2_);
}

// Fixes the bin layout from the extremes, so it must follow the last first-pass merge and come
// before fresh() hands out second-pass pieces. Further calls do nothing.
void accumulator::begin_second_pass() {
    if (counted_ || second_) return;
    // Set even when nothing finite was seen, so that needs_second_pass() turns false.
    second_ = true;
    if (count_ == 0) return;
    bars_.assign(k_histogram_bars, 0);
    if (integers_) {
        // Integer bins of integer width from min: exact while the values span few enough.
        uint64_t span = kmax_ - kmin_;
        // The number of integers covered can be 2^64, one more than uint64 holds. The width is
        // rounded up: 300000 values over 262144 bins give width 2 and 150000 bins.
        unsigned __int128 values = static_cast<unsigned __int128>(span) + 1;
        iwidth_ = uint64_t((values + k_fine_bins - 1) / k_fine_bins);
        bins_.assign(size_t(span / iwidth_) + 1, 0);
        return;
    }
    // max - min may pass the range of a double (by at most a factor 2): then at half scale.
    scale_ = std::isfinite(max_ - min_) ? 1.0 : 0.5;
    // Origin, extent and width are all in scaled units; whatever leaves the class in value units
    // is divided by scale_.
    origin_ = min_ * scale_;
    double extent = max_ * scale_ - origin_;
    width_ = extent > 0 ? extent / k_fine_bins : 1;
    bins_.assign(extent > 0 ? k_fine_bins : 1, 0);
}

// Counted types never touch count_; their total is the sum of the bins.
uint64_t accumulator::finite_count() const {
    if (!counted_) return count_;
    uint64_t n = 0;
    for (uint64_t c : bins_) n += c;
    return n;
}

// Value of rank k, from 0, in sorted order. Walks the bins until the running count passes k: with
// counts 2, 0, 3, rank 2 skips the first two bins and lands in the third.
accumulator::order_value accumulator::order_statistic(uint64_t k) const {
    auto integer = [](__int128 i) {
        order_value o;
        o.integer = o.known = true;
        o.i = i;
        o.v = static_cast<long double>(i);
        return o;
    };
    auto real = [](long double v) {
        order_value o;
        o.v = v;
        return o;
    };
    auto least = [&] { return integers_ ? integer(value_of_key(kmin_)) : real(min_); };
    auto most = [&] { return integers_ ? integer(value_of_key(kmax_)) : real(max_); };
    // The lowest and highest ranks of wide types come from the first pass's extremes, so they are
    // exact however coarse the bins are.
    if (!counted_ && k == 0) return least();
    if (!counted_ && k + 1 >= count_) return most();
    uint64_t before = 0;
    for (size_t b = 0; b < bins_.size(); ++b) {
        uint64_t c = bins_[b];
        if (k >= before + c) {
            before += c;
            continue;
        }
        if (counted_) return integer(int64_t(b) + offset_);
        if (integers_ && iwidth_ == 1) return integer(value_of_key(kmin_ + b));
        if (integers_) {
            // Spread the bin's values evenly across its integers: the estimate stays in the
            // bin, so within its width of the order statistic.
            using u128 = unsigned __int128;
            // Each of the c values sits in the middle of an equal share of the bin: with width 4
            // and c = 2, the steps are 4 * 1 / 4 = 1 and 4 * 3 / 4 = 3.
            u128 step = u128(iwidth_) * (2 * u128(k - before) + 1) / (2 * u128(c));
            u128 key = kmin_ + u128(iwidth_) * b + step;
            // The last bin may reach beyond kmax_, and the key even beyond 64 bits, so it is cut
            // before the conversion.
            order_value o = integer(value_of_key(uint64_t(std::min<u128>(key, kmax_))));
            o.known = false;
            return o;
        }
        // Spread the bin's values evenly across it.
        long double within = (static_cast<long double>(k - before) + 0.5L) / c;
        double v = double((origin_ + static_cast<long double>(width_) * (b + within)) / scale_);
        return real(std::min(max_, std::max(min_, v)));
    }
    return most();
}

// Needs at least one finite value, as n - 1 would wrap at zero; both callers check first.
void accumulator::percentile_parts(double p, order_value *a, order_value *b, uint64_t *t_num,
                                   uint64_t *t_den) const {
    if (!counted_ && !second_) throw std::logic_error("percentile before the second pass");
    // A negative p counts as 0, as does NaN, for which the comparison is false.
    p = p > 0 ? std::min(p, 100.0) : 0;
    const uint64_t n = finite_count();
    uint64_t k = 0;
    *t_num = 0;
    // For n = 10 and p = 25, h is 9 * 25 = 225, so k is 2 and the fraction 25/100.
    if (p == std::floor(p)) {
        // Index (n - 1) p / 100 in integers, so neither k nor t is rounded.
        unsigned __int128 h = static_cast<unsigned __int128>(n - 1) * uint64_t(p);
        k = uint64_t(h / 100);
        *t_num = uint64_t(h % 100);
        *t_den = 100;
    } else {
        double h = double(n - 1) * p / 100.0;
        k = uint64_t(std::floor(h));
        *t_den = uint64_t(1) << 60;
        *t_num = uint64_t(std::ldexp(h - double(k), 60));  // every bit of t from 2^-7 on
    }
    // There is no rank above the last one to interpolate towards. p = 100 ends here, and so does
    // an index that rounding carried too far.
    if (k >= n - 1) {
        *a = *b = order_statistic(n - 1);
        *t_num = 0;
        return;
    }
    *a = order_statistic(k);
    *b = *t_num == 0 ? *a : order_statistic(k + 1);
}

double accumulator::percentile(double p) const {
    if (finite_count() == 0) return std::nan("");
    order_value a, b;
    uint64_t num, den;
    percentile_parts(p, &a, &b, &num, &den);
    // numpy's interpolation, in long double: b - a neither overflows nor loses integer bits.
    long double diff = b.v - a.v, t = static_cast<long double>(num) / den;
    // Works from the nearer end: a = 10, b = 20, t = 0.75 gives 20 - 10 * 0.25 = 17.5.
    return double(t < 0.5L ? a.v + diff * t : b.v - diff * (1 - t));
}

// With no finite value, integer components go through real as well, which then receives NaN.
std::string accumulator::percentile_text(double p, std::string (*real)(double)) const {
    if (finite_count() > 0 && integers_) {
        order_value a, b;
        uint64_t num, den;
        percentile_parts(p, &a, &b, &num, &den);
        // After a swap the fraction is measured from the other end, so it becomes its complement.
        // The unsigned difference below relies on b.i >= a.i.
        if (b.i < a.i) {  // order statistics rise with k; estimates too, but stay safe
            std::swap(a, b);
            num = den - num;
        }
        return interpolation_text(a.i, static_cast<unsigned __int128>(b.i - a.i), num, den, 6);
    }
    return real(percentile(p));
}

// Builds the summary without changing the accumulator. Wide types take their bars from bars_, so
// the histogram needs the second pass; count, extremes, mean and deviation are ready after the
// first.
summary accumulator::result() const {
    summary s;
    s.integers = integers_;
    __int128 lo = 0, hi = 0;
    if (counted_) {
        // Every figure from the counts: sums of integers are exact in 128 bits.
        unsigned __int128 sum = 0;
        bool first = true;
        for (size_t b = 0; b < bins_.size(); ++b) {
            if (!bins_[b]) continue;
            __int128 v = int64_t(b) + offset_;
            if (first) lo = v;
            hi = v;
            first = false;
            s.count += bins_[b];
            // Summing bin indexes rather than values keeps the sum free of negatives: int8 values
            // -2 and -1 are bins 126 and 127, whose mean 126.5 plus -128 gives -1.5.
            sum += static_cast<unsigned __int128>(bins_[b]) * b;  // offset added back below
        }
        if (s.count) {
            s.mean = double(sum) / double(s.count) + double(offset_);
            double m2 = 0;
            for (size_t b = 0; b < bins_.size(); ++b) {
                if (!bins_[b]) continue;
                double d = double(int64_t(b) + offset_) - s.mean;
                m2 += double(bins_[b]) * d * d;
            }
            s.std = std::sqrt(m2 / double(s.count));
        }
    } else {
        s.count = count_;
        s.nan = nan_;
        s.pos_inf = pos_inf_;
        s.neg_inf = neg_inf_;
        lo = value_of_key(kmin_);
        hi = value_of_key(kmax_);
        double low = integers_ ? double(lo) : min_, high = integers_ ? double(hi) : max_;
        // A standard deviation cannot exceed half the range; values split evenly between 0 and 10
        // reach exactly 5.
        if (count_) {
            // Rounding may not carry the figures past what the values allow.
            double half_span = integers_ ? double(hi - lo) / 2 : max_ / 2 - min_ / 2;
            s.mean = std::min(high, std::max(low, double(pivot_ + mean_)));
            s.std = std::min(half_span, double(std::sqrt(m2_ / count_)));
        }
        bool one_value = integers_ ? kmin_ == kmax_ : min_ == max_;
        // With one value in all, or one integer per bin, every rank is known exactly. Counted
        // types keep the default, exact.
        s.exact = one_value || (integers_ && second_ && iwidth_ == 1);
        s.resolution = s.exact ? 0 : integers_ ? double(iwidth_) : width_ / scale_;
    }
    if (integers_) {
        s.imin = lo;
        s.imax = hi;
        s.min = double(lo);
        s.max = double(hi);
    } else {
        s.min = min_;
        s.max = max_;
    }
    // Without finite values edges and counts stay empty, which edge_text() tests for.
    if (s.count == 0) return s;
    bool one_value = integers_ ? lo == hi : !(s.max > s.min);
    // Equal extremes give a single bar between two equal edges instead of sixteen of zero width.
    if (one_value) {
        s.edges = {s.min, s.max};
        s.counts = {s.count};
        return s;
    }
    if (integers_) {
        unsigned __int128 span = static_cast<unsigned __int128>(hi - lo);
        // Each edge is split into an integer part and sixteenths before rounding to double, as
        // edge_text() splits it.
        for (unsigned i = 0; i < k_histogram_bars; ++i)
            s.edges.push_back(double(lo + __int128(span * i / k_histogram_bars)) +
                              double(unsigned(span * i % k_histogram_bars)) / k_histogram_bars);
    } else {
        // At half scale when max - min passes the range of a double.
        double f = std::isfinite(s.max - s.min) ? 1.0 : 0.5, extent = s.max * f - s.min * f;
        for (unsigned i = 0; i < k_histogram_bars; ++i)
            s.edges.push_back((s.min * f + extent * (double(i) / k_histogram_bars)) / f);
    }
    // The last edge is the maximum itself, not a computed value that rounding might shift.
    s.edges.push_back(s.max);
    if (counted_) {
        s.counts.assign(k_histogram_bars, 0);
        uint64_t span = uint64_t(hi - lo);
        // Narrow integers reach their bars through the same bar_of_offset() as wide ones do while
        // being added.
        for (size_t b = 0; b < bins_.size(); ++b)
            if (bins_[b])
                s.counts[bar_of_offset(uint64_t(int64_t(b) + offset_ - int64_t(lo)), span)] +=
                    bins_[b];
    } else {
        s.counts = bars_;
    }
    return s;
}

// utf8_sequence() returns 0 for an ill-formed run and tells its length in run, so the loop moves
// past bad bytes and writes one replacement for each run.
std::string json_string(const std::string &s) {
    std::string o = "\"";
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t run = 1;
        size_t n = utf8_sequence(s, i, &run);
        if (n == 0) {
            o += "\\ufffd";
            i += run;
            continue;
        }
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            // Room for the six characters of the escape and the terminator.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            o += buf;
        } else {
            o.append(s, i, n);
        }
        i += n;
    }
    return o + "\"";
}

// JSON has no literal for NaN or the infinities, so they become null.
std::string json_number(double v) { return std::isfinite(v) ? shortest(v) : "null"; }

}  // namespace odqcli
