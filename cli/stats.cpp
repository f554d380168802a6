#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "conventions.h"

namespace odqcli {

namespace {

// Values are summed in blocks: the block's mean and squared deviations come from values
// still in cache, and blocks merge by Chan's formula, so no running sum grows large.
constexpr uint64_t k_block = 4096;

void merge_moments(uint64_t *n, double *mean, double *m2, uint64_t nb, double mean_b, double m2_b) {
    if (nb == 0) return;
    if (*n == 0) {
        *n = nb;
        *mean = mean_b;
        *m2 = m2_b;
        return;
    }
    double na = double(*n), nbd = double(nb), total = na + nbd;
    double delta = mean_b - *mean;
    *mean += delta * (nbd / total);
    *m2 += m2_b + delta * delta * (na * nbd / total);
    *n += nb;
}

unsigned bar_of(double v, double lo, double hi) {
    if (!(hi > lo)) return 0;
    double t = std::floor((v - lo) / (hi - lo) * k_histogram_bars);
    return t < 0 ? 0 : t >= k_histogram_bars ? k_histogram_bars - 1 : unsigned(t);
}

}  // namespace

accumulator::accumulator(const primitive_info &type) : type_(type) {
    if (!type_.numeric()) throw failure("no statistics for a component type the tool cannot read");
    if (type_.bits <= 16 && type_.k != kind::floating) {
        counted_ = true;
        bins_.assign(size_t(1) << type_.bits, 0);
        offset_ = type_.k == kind::signed_int ? -(int64_t(1) << (type_.bits - 1)) : 0;
    }
}

accumulator accumulator::fresh() const {
    accumulator a = *this;
    std::fill(a.bins_.begin(), a.bins_.end(), 0);
    std::fill(a.bars_.begin(), a.bars_.end(), 0);
    if (!second_) {
        a.count_ = a.nan_ = a.pos_inf_ = a.neg_inf_ = 0;
        a.min_ = a.max_ = a.mean_ = a.m2_ = 0;
    }
    return a;
}

template <typename T>
void accumulator::add_typed(const uint8_t *base, uint64_t n, uint64_t stride) {
    const uint64_t step = stride * sizeof(T);
    auto at = [&](uint64_t i) {
        T v;
        std::memcpy(&v, base + i * step, sizeof(T));
        return v;
    };
    if (counted_) {
        uint64_t *bins = bins_.data();
        for (uint64_t i = 0; i < n; ++i) ++bins[int64_t(at(i)) - offset_];
        return;
    }
    if (second_) {
        if (count_ == 0) return;
        double span = max_ - min_;
        uint64_t last = bins_.size() - 1;
        for (uint64_t i = 0; i < n; ++i) {
            double v = double(at(i));
            if (!std::isfinite(v)) continue;
            double b = span > 0 ? std::floor((v - min_) / width_) : 0;
            ++bins_[b < 0 ? 0 : b >= double(last) ? last : uint64_t(b)];
            ++bars_[bar_of(v, min_, max_)];
        }
        return;
    }
    double block[k_block];
    for (uint64_t start = 0; start < n; start += k_block) {
        uint64_t end = std::min(n, start + k_block), m = 0;
        for (uint64_t i = start; i < end; ++i) {
            double v = double(at(i));
            if (std::isfinite(v)) {
                block[m++] = v;
            } else if (std::isnan(v)) {
                ++nan_;
            } else {
                ++(v > 0 ? pos_inf_ : neg_inf_);
            }
        }
        if (m == 0) continue;
        double sum = 0, lo = block[0], hi = block[0];
        for (uint64_t i = 0; i < m; ++i) {
            sum += block[i];
            lo = std::min(lo, block[i]);
            hi = std::max(hi, block[i]);
        }
        double mean = sum / double(m), m2 = 0;
        for (uint64_t i = 0; i < m; ++i) m2 += (block[i] - mean) * (block[i] - mean);
        if (count_ == 0 || lo < min_) min_ = lo;
        if (count_ == 0 || hi > max_) max_ = hi;
        merge_moments(&count_, &mean_, &m2_, m, mean, m2);
    }
}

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

void accumulator::merge(const accumulator &other) {
    for (size_t i = 0; i < bins_.size() && i < other.bins_.size(); ++i) bins_[i] += other.bins_[i];
    for (size_t i = 0; i < bars_.size() && i < other.bars_.size(); ++i) bars_[i] += other.bars_[i];
    if (counted_ || second_) return;
    nan_ += other.nan_;
    pos_inf_ += other.pos_inf_;
    neg_inf_ += other.neg_inf_;
    if (other.count_ == 0) return;
    if (count_ == 0 || other.min_ < min_) min_ = other.min_;
    if (count_ == 0 || other.max_ > max_) max_ = other.max_;
    merge_moments(&count_, &mean_, &m2_, other.count_, other.mean_, other.m2_);
}

void accumulator::begin_second_pass() {
    if (counted_ || second_) return;
    second_ = true;
    if (count_ == 0) return;
    double span = max_ - min_;
    if (type_.k != kind::floating) {
        // Integer bins of integer width from min: exact while the values span few enough.
        width_ = std::max(1.0, std::ceil((span + 1) / k_fine_bins));
        integer_bins_ = true;
        bins_.assign(size_t(std::floor(span / width_)) + 1, 0);
    } else {
        width_ = span > 0 ? span / k_fine_bins : 1;
        bins_.assign(span > 0 ? k_fine_bins : 1, 0);
    }
    bars_.assign(k_histogram_bars, 0);
}

double accumulator::order_statistic(uint64_t k) const {
    uint64_t before = 0;
    for (size_t b = 0; b < bins_.size(); ++b) {
        uint64_t c = bins_[b];
        if (k >= before + c) {
            before += c;
            continue;
        }
        if (counted_) return double(int64_t(b) + offset_);
        if (integer_bins_ && width_ == 1) return min_ + double(b);
        if (k == 0) return min_;
        if (k + 1 == count_) return max_;
        // Spread the bin's values evenly across it.
        double v = min_ + width_ * (double(b) + (double(k - before) + 0.5) / double(c));
        return std::min(max_, std::max(min_, v));
    }
    return max_;
}

double accumulator::percentile(double p) const {
    if (!counted_ && !second_) throw std::logic_error("percentile before the second pass");
    uint64_t n = counted_ ? 0 : count_;
    if (counted_)
        for (uint64_t c : bins_) n += c;
    if (n == 0) return std::nan("");
    double h = double(n - 1) * p / 100.0;
    uint64_t k = uint64_t(std::floor(h));
    if (k >= n - 1) return order_statistic(n - 1);
    double a = order_statistic(k), frac = h - double(k);
    if (frac == 0) return a;
    return a + frac * (order_statistic(k + 1) - a);
}

summary accumulator::result() const {
    summary s;
    if (counted_) {
        // Every figure from the counts: sums of integers are exact in 128 bits.
        unsigned __int128 sum = 0;
        bool first = true;
        for (size_t b = 0; b < bins_.size(); ++b) {
            if (!bins_[b]) continue;
            double v = double(int64_t(b) + offset_);
            if (first) s.min = v;
            s.max = v;
            first = false;
            s.count += bins_[b];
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
        s.min = min_;
        s.max = max_;
        s.mean = mean_;
        s.std = count_ ? std::sqrt(m2_ / double(count_)) : 0;
        s.exact = max_ == min_ || (integer_bins_ && width_ == 1);
        s.resolution = s.exact ? 0 : width_;
    }
    if (s.count == 0) return s;
    if (!(s.max > s.min)) {
        s.edges = {s.min, s.max};
        s.counts = {s.count};
        return s;
    }
    for (unsigned i = 0; i < k_histogram_bars; ++i)
        s.edges.push_back(s.min + (s.max - s.min) * i / k_histogram_bars);
    s.edges.push_back(s.max);
    if (counted_) {
        s.counts.assign(k_histogram_bars, 0);
        for (size_t b = 0; b < bins_.size(); ++b)
            if (bins_[b]) s.counts[bar_of(double(int64_t(b) + offset_), s.min, s.max)] += bins_[b];
    } else {
        s.counts = bars_;
    }
    return s;
}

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

std::string json_number(double v) { return std::isfinite(v) ? shortest(v) : "null"; }

}  // namespace odqcli
