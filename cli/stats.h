// Statistics of component values: min, max, mean, standard deviation, percentiles and a
// histogram, gathered in pieces (threads, slabs) and merged.
#ifndef ODQ_CLI_STATS_H
#define ODQ_CLI_STATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tool.h"

namespace odqcli {

constexpr unsigned k_histogram_bars = 16;
// Bins between min and max for the percentiles of components wider than 16 bits.
constexpr uint32_t k_fine_bins = 1u << 18;

struct summary {
    uint64_t count = 0;  // finite values, the ones every figure below describes
    uint64_t nan = 0, pos_inf = 0, neg_inf = 0;
    double min = 0, max = 0, mean = 0, std = 0;  // std: population (divides by count)
    // Whether percentile() gives order statistics exactly; else it is within resolution.
    bool exact = true;
    double resolution = 0;
    std::vector<double> edges;     // k_histogram_bars + 1, or none when count is 0
    std::vector<uint64_t> counts;  // the last bar includes its upper edge
    // Integer components: min and max exactly, which a double cannot hold past 2^53.
    bool integers = false;
    __int128 imin = 0, imax = 0;

    // Histogram edge i as text (edge 0 is min, the last one max): for integer components
    // exactly (an integer and sixteenths), other values through `real`.
    std::string edge_text(size_t i, std::string (*real)(double)) const;
};

// One component's values. 8- and 16-bit values are counted value by value, so one pass gives
// everything exactly. Wider values take two passes: the first finds min, max and the moments,
// the second bins the values between min and max (k_fine_bins bins: exact for integers
// spanning fewer values, otherwise within one bin width). Integers stay integers throughout,
// so 64-bit values keep every bit; moments are kept about a pivot in long double, so that
// neither values near 2^63 nor float64 values near their range lose them.
class accumulator {
public:
    // type: the component's type; its component count is ignored.
    explicit accumulator(const primitive_info &type);
    // An accumulator of the same kind and stage, with nothing counted.
    accumulator fresh() const;

    // n values starting at base, stride components apart.
    void add(const uint8_t *base, uint64_t n, uint64_t stride);
    void merge(const accumulator &other);

    bool needs_second_pass() const { return !counted_ && !second_; }
    void begin_second_pass();  // after every first-pass value was added and merged

    summary result() const;
    // The p-th percentile (0 to 100) by linear interpolation between order statistics, as
    // numpy.percentile does by default; NaN when no finite value was seen.
    double percentile(double p) const;
    // The same as text. Integer components: the interpolation done exactly, as a decimal of
    // up to 6 places (an integer percentile p needs at most 2, so it is exact); between order
    // statistics only estimated (summary::exact false) it is as close as those are. Floats:
    // percentile(p) through `real`.
    std::string percentile_text(double p, std::string (*real)(double)) const;

private:
    struct order_value {
        long double v = 0;
        bool integer = false;  // i holds the value: exactly when known, else an estimate
        bool known = false;
        __int128 i = 0;
    };
    order_value order_statistic(uint64_t k) const;
    uint64_t finite_count() const;
    // Order statistics k and k + 1 and the fraction t_num / t_den between them, for
    // percentile p: exactly for integer p, else from numpy's index in double.
    void percentile_parts(double p, order_value *a, order_value *b, uint64_t *t_num,
                          uint64_t *t_den) const;
    template <typename T>
    void add_typed(const uint8_t *base, uint64_t n, uint64_t stride);
    __int128 value_of_key(uint64_t key) const;

    primitive_info type_;
    bool counted_ = false;   // 8/16-bit: bins_ holds one bin per value
    bool second_ = false;    // wide: in the second pass
    bool integers_ = false;  // integer components
    int64_t offset_ = 0;     // value of bins_[0] when counted_
    std::vector<uint64_t> bins_;
    // First pass of wide types (and merged results).
    uint64_t count_ = 0, nan_ = 0, pos_inf_ = 0, neg_inf_ = 0;
    // Integers: min and max as keys, the value plus 2^63 for signed types (uint64 order is
    // then value order); floats: min_ and max_.
    uint64_t kmin_ = 0, kmax_ = 0;
    double min_ = 0, max_ = 0;
    long double pivot_ = 0, mean_ = 0, m2_ = 0;  // mean_ is about pivot_
    // Second pass: bins_ are fine bins from min; bars_ the histogram. Integers: iwidth_
    // values a bin. Floats: bins of width_ from origin_, in values times scale_ (a half when
    // max - min passes the range of a double).
    uint64_t iwidth_ = 1;
    double scale_ = 1, origin_ = 0, width_ = 1;
    std::vector<uint64_t> bars_;
};

// JSON text of a string: quotes and control bytes escaped, bytes that are not UTF-8 as
// U+FFFD.
std::string json_string(const std::string &s);
// The shortest form of a finite number, or null.
std::string json_number(double v);

}  // namespace odqcli

#endif  // ODQ_CLI_STATS_H
