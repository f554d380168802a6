// odq stats: per-component statistics of a volume's values, read slab by slab in parallel.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "image.h"
#include "stats.h"

namespace odqcli {

namespace {

// Reads the volume once or twice in slabs and feeds each component's values to an accumulator of
// its own, which lives across the slabs. For types that need it, the accumulators are switched by
// begin_second_pass before the volume is read again. With one component the workers fill private
// accumulators that are merged after each slab; with several, each worker takes whole components
// and no merge is needed. The figures and percentile texts are then gathered into component_result
// for one of the two printers, so no figure reaches stdout before the reading is over.
const char k_help[] =
    "usage: odq stats FILE [--json] [-j N] [-q]\n"
    "\n"
    "Prints, for each component, the count of values, min, max, mean, standard deviation\n"
    "(population: divided by the count), the 1st, 50th and 99th percentiles and a histogram\n"
    "of 16 bars from min to max (one bar when all values are equal; the last bar holds max).\n"
    "\n"
    "NaN and infinite values are counted apart (nan, inf, -inf) and left out of every other\n"
    "figure. Percentiles interpolate linearly between the two nearest values, as\n"
    "numpy.percentile does by default. 8- and 16-bit volumes are read once and every figure is\n"
    "exact. Wider types are read twice: the second pass bins the values between min and max in\n"
    "262144 bins, which makes percentiles exact for integers spanning fewer values and\n"
    "otherwise close to one bin width (JSON: percentiles_exact, percentiles_within).\n"
    "Integers keep every bit: min, max, the histogram's edges and percentiles are printed in\n"
    "full, 64-bit values too; percentiles interpolate exactly, in at most two decimals, where\n"
    "numpy.percentile rounds to a float64 (past 2^53 even outside min to max). Mean and std\n"
    "are doubles.\n"
    "\n"
    "The volume is read in slabs of z slices (up to 128 MiB each), so memory stays near one\n"
    "slab; the values of each slab are counted on several threads.\n"
    "\n"
    "  --json   one JSON object: {\"file\", \"resolution\", \"type\", \"components\": "
    "[{\"component\",\n"
    "           \"count\", \"nan\", \"inf\", \"-inf\", \"min\", \"max\", \"mean\", \"std\",\n"
    "           \"percentiles\": {\"1\", \"50\", \"99\"}, \"percentiles_exact\", "
    "\"percentiles_within\",\n"
    "           \"histogram\": {\"edges\", \"counts\"}}]}; figures of no values are null\n"
    "  -j N     threads for decoding and counting, 0 = one per core (default 0)\n"
    "  -q       no progress and no summary line\n";

// The percentile texts come from the accumulators, which the printers are not given, so cmd_stats
// stores them here in both formats before it prints.
struct component_result {
    summary s;
    std::string p_text[3], p_json[3];  // the percentiles as each output shows them
};

// The order matters: print_json writes the keys 1, 50 and 99 by hand against p[0], p[1] and p[2],
// so a change here needs the same change there.
const double k_percentiles[3] = {1, 50, 99};

// Rounds to nine significant digits: 1234.56789012 becomes 1234.56789.
std::string text_number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

void print_text(const std::string &path, const description &d,
                const std::vector<component_result> &results) {
    const primitive_info &p = d.primitive;
    std::printf("file       %s\n", printable(path).c_str());
    std::printf("volume     %u x %u x %u, %s, %u component%s\n", d.resolution[0], d.resolution[1],
                d.resolution[2], p.type_name().c_str(), p.components, p.components == 1 ? "" : "s");
    bool floating = p.k == kind::floating;
    for (size_t c = 0; c < results.size(); ++c) {
        const summary &s = results[c].s;
        std::printf("component  %zu\n", c);
        std::printf("  count    %llu", static_cast<unsigned long long>(s.count));
        // Integers cannot hold NaN or infinities, so the counts of values left out appear for
        // floating types alone.
        if (floating)
            std::printf(" (left out: nan %llu, inf %llu, -inf %llu)",
                        static_cast<unsigned long long>(s.nan),
                        static_cast<unsigned long long>(s.pos_inf),
                        static_cast<unsigned long long>(s.neg_inf));
        std::printf("\n");
        // max_element below is dereferenced, which an empty histogram would not allow, so a
        // component without values stops at its count.
        if (s.count == 0) continue;
        // Min and max are taken from the two outer histogram edges; with no edges, size() - 1
        // would wrap around.
        std::printf("  min      %s\n", s.edge_text(0, shortest).c_str());
        std::printf("  max      %s\n", s.edge_text(s.edges.size() - 1, shortest).c_str());
        std::printf("  mean     %s\n", text_number(s.mean).c_str());
        std::printf("  std      %s (population)\n", text_number(s.std).c_str());
        std::string within = s.exact ? "" : " (within " + text_number(s.resolution) + ")";
        for (int i = 0; i < 3; ++i)
            std::printf("  p%-7g %s%s\n", k_percentiles[i], results[c].p_text[i].c_str(),
                        within.c_str());
        std::printf("  histogram\n");
        uint64_t most = *std::max_element(s.counts.begin(), s.counts.end());
        for (size_t b = 0; b < s.counts.size(); ++b) {
            // The division rounds up, so a bar with even one value shows a mark. With most = 1000,
            // a count of 1 gives (40 + 999) / 1000 = 1 mark, 500 gives 20 and 1000 gives the full
            // 40. The test for zero guards the division.
            unsigned len = most ? unsigned((s.counts[b] * 40 + most - 1) / most) : 0;
            // Bars are half open but the last is closed: with edges 0, 1 and 2, both the value 1
            // and the value 2 belong to the second bar.
            bool last = b + 1 == s.counts.size();
            std::string range = "[" + s.edge_text(b, text_number) + ", " +
                                s.edge_text(b + 1, text_number) + (last ? "]" : ")");
            std::printf("    %-28s %-40s %llu\n", range.c_str(), std::string(len, '#').c_str(),
                        static_cast<unsigned long long>(s.counts[b]));
        }
    }
}

void print_json(const std::string &path, const description &d,
                const std::vector<component_result> &results) {
    std::string o = "{\"file\":" + json_string(path) + ",\"resolution\":[" +
                    std::to_string(d.resolution[0]) + "," + std::to_string(d.resolution[1]) + "," +
                    std::to_string(d.resolution[2]) +
                    "],\"type\":" + json_string(d.primitive.type_name()) + ",\"components\":[";
    for (size_t c = 0; c < results.size(); ++c) {
        const summary &s = results[c].s;
        bool any = s.count > 0;
        // JSON has no number for a missing figure, so mean and std become null when the count is
        // zero.
        auto num = [&](double v) { return any ? json_number(v) : std::string("null"); };
        auto edge = [&](size_t i) { return s.edge_text(i, json_number); };
        // These texts go into the object without quotes, so they must already be valid JSON.
        const std::string *p = results[c].p_json;
        if (c) o += ",";
        // The conditional also keeps edge() from being called with a wrapped index when there are
        // no edges.
        o += "{\"component\":" + std::to_string(c) + ",\"count\":" + std::to_string(s.count) +
             ",\"nan\":" + std::to_string(s.nan) + ",\"inf\":" + std::to_string(s.pos_inf) +
             ",\"-inf\":" + std::to_string(s.neg_inf) + ",\"min\":" + (any ? edge(0) : "null") +
             ",\"max\":" + (any ? edge(s.edges.size() - 1) : "null") + ",\"mean\":" + num(s.mean) +
             ",\"std\":" + num(s.std) + ",\"percentiles\":{\"1\":" + p[0] + ",\"50\":" + p[1] +
             ",\"99\":" + p[2] + "},\"percentiles_exact\":" + (s.exact ? "true" : "false") +
             ",\"percentiles_within\":" + json_number(s.resolution) + ",\"histogram\":{\"edges\":[";
        for (size_t i = 0; i < s.edges.size(); ++i) o += (i ? "," : "") + edge(i);
        o += "],\"counts\":[";
        for (size_t i = 0; i < s.counts.size(); ++i)
            o += (i ? "," : "") + std::to_string(s.counts[i]);
        o += "]}}";
    }
    o += "]}\n";
    std::fputs(o.c_str(), stdout);
}

}  // namespace

int cmd_stats(const std::vector<std::string> &args) {
    command_line cl(args, {{"json", 0, 0}, {"threads", 'j', 1}});
    if (cl.has("help")) {
        std::fputs(k_help, stdout);
        return 0;
    }
    std::string path;
    uint32_t threads = 0;
    // Options are taken in order, so the last -j wins.
    for (const command_line::option &o : cl.options())
        if (o.name == "threads") threads = parse_threads(o.value(), "-j");
    for (const std::string &arg : cl.positionals()) take_positional(arg, {&path});
    if (path.empty()) throw usage_error("FILE: missing");
    bool json = cl.has("json");

    reader r(path);
    description d = describe_numeric(r, threads, "read");
    const primitive_info &p = d.primitive;
    const uint32_t comps = p.components, width = p.bits / 8;
    // One accumulator per component, each typed for a single component and not for the whole
    // voxel.
    std::vector<accumulator> acc(comps, accumulator(component_type(p)));
    // The components share one type, so the first accumulator answers for the others.
    const unsigned passes = acc[0].needs_second_pass() ? 2 : 1;
    progress prog("stats");
    for (unsigned pass = 0; pass < passes; ++pass) {
        for_each_slab(
            r.inst, d, &prog,
            [&](const uint8_t *voxels, uint32_t, uint32_t nz) {
                // The cast comes first so that the product is taken in 64 bits: 2048 x 2048 x 1024
                // is 2^32 and would wrap to 0 in 32.
                uint64_t n = uint64_t(d.resolution[0]) * d.resolution[1] * nz;
                if (comps == 1) {
                    // Each worker counts a run of voxels into a copy of its own, merged after.
                    uint32_t workers = worker_count(threads, n, 1u << 16);
                    // Made anew for each slab, so that the merge below adds a slab's values once.
                    std::vector<accumulator> parts(workers, acc[0].fresh());
                    parallel_for(n, workers, [&](uint64_t b, uint64_t e, uint32_t w) {
                        parts[w].add(voxels + b * width, e - b, 1);
                    });
                    // Merging needs no lock, as it runs on this thread after the workers have
                    // returned.
                    for (const accumulator &part : parts) acc[0].merge(part);
                } else {
                    // Components apart: each worker takes whole components.
                    uint32_t workers = std::min(worker_count(threads, n * comps, 1u << 16), comps);
                    parallel_for(comps, workers, [&](uint64_t b, uint64_t e, uint32_t) {
                        // The start picks the component and the stride steps over the others. With
                        // three 16-bit components, component 1 starts at byte 2 and moves on 3
                        // values, or 6 bytes, at a time. No two workers touch the same
                        // accumulator.
                        for (uint64_t c = b; c < e; ++c) acc[c].add(voxels + c * width, n, comps);
                    });
                }
            },
            pass, passes);
        // Done between whole passes, never between slabs: the second pass bins between the min and
        // max of the entire volume.
        if (pass + 1 < passes)
            for (accumulator &a : acc) a.begin_second_pass();
    }
    prog.done("read", d.voxels_nbytes() * passes);

    std::vector<component_result> results(comps);
    for (uint32_t c = 0; c < comps; ++c) {
        results[c].s = acc[c].result();
        for (int i = 0; i < 3; ++i) {
            results[c].p_text[i] = acc[c].percentile_text(k_percentiles[i], text_number);
            results[c].p_json[i] = acc[c].percentile_text(k_percentiles[i], json_number);
        }
    }
    if (json)
        print_json(path, d, results);
    else
        print_text(path, d, results);
    return 0;
}

}  // namespace odqcli
