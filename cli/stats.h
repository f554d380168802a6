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
};

// One component's values. 8- and 16-bit values are counted value by value, so one pass gives
// everything exactly. Wider values take two passes: the first finds min, max and the moments,
// the second bins the values between min and max (k_fine_bins bins: exact for integers
// spanning fewer values, otherwise within one bin width).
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

private:
    double order_statistic(uint64_t k) const;
    template <typename T>
    void add_typed(const uint8_t *base, uint64_t n, uint64_t stride);

    primitive_info type_;
    bool counted_ = false;  // 8/16-bit: bins_ holds one bin per value
    bool second_ = false;   // wide: in the second pass
    int64_t offset_ = 0;    // value of bins_[0] when counted_
    std::vector<uint64_t> bins_;
    // First pass of wide types (and merged results).
    uint64_t count_ = 0, nan_ = 0, pos_inf_ = 0, neg_inf_ = 0;
    double min_ = 0, max_ = 0, mean_ = 0, m2_ = 0;
    // Second pass: bins_ are fine bins of width_ from min_; bars_ the histogram.
    double width_ = 1;
    bool integer_bins_ = false;
    std::vector<uint64_t> bars_;
};

// JSON text of a string: quotes and control bytes escaped, bytes that are not UTF-8 as
// U+FFFD.
std::string json_string(const std::string &s);
// The shortest form of a finite number, or null.
std::string json_number(double v);

}  // namespace odqcli

#endif  // ODQ_CLI_STATS_H
