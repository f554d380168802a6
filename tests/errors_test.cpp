// Faults the caller handles: the per-thread return mode, the last error, instances that stay
// usable after a failed call, and log lines sent where the caller says, from any thread.
#include <lz4.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using namespace odq_test;

// Exercises failures in return mode, where a failed call comes back to its caller and leaves a
// message in that thread's last error. The ReturnMode fixture switches the mode on and restores
// the defaults, while describe_example gives a writer the one-voxel volume that the example file
// holds. Readers and writers are made to fail and then reused, to show that no state from the
// failure remains. The later tests replace the log function and run loggers and readers on several
// threads, where events must stay whole and errors separate.
const std::string k_example = ODQ_TEST_DATA_DIR "/example.odq";
const std::string k_hostile = ODQ_TEST_DATA_DIR "/hostile/";
const char *const k_read_msg = "Failed to read from file stream.";
const char *const k_write_msg = "Failed to write to file stream.";
// The value of the example's single voxel. It has static storage, so an instance may point to it
// for as long as a test runs.
const uint8_t k_voxel = 0x2A;

// The mode belongs to the thread, so it is set and restored around each test rather than once for
// the program.
class ReturnMode : public ::testing::Test {
protected:
    void SetUp() override {
        odq_set_fatal_mode(ODQ_FATAL_RETURN);
        odq_clear_error();
    }
    // The log function is removed too, since a test may have installed one whose context is a
    // local variable of that test.
    void TearDown() override {
        odq_clear_error();
        odq_set_fatal_mode(ODQ_FATAL_EXIT);
        odq_set_log_fn(nullptr, nullptr);
    }
};

// Has to describe the example file exactly, because a written copy is compared with it byte for
// byte.
void describe_example(odq_instance *w, int compression = ODQ_COMPRESSION_LZ4) {
    odq_set_volumetric_format(w, 1, 1, 1, 0x0103, 0);
    odq_set_compression(w, compression);
    odq_set_regular_grid(w, 1.0f, 1.0f, 1.0f);
    odq_set_voxels(w, &k_voxel);
}

// Setting a mode returns the previous one, which is how the test reads it. The new thread reports
// exit mode although this one has just switched to return mode, and the last call puts this thread
// back.
TEST(FatalMode, IsPerThreadAndStartsAtExit) {
    EXPECT_EQ(odq_set_fatal_mode(ODQ_FATAL_RETURN), ODQ_FATAL_EXIT);
    int seen_elsewhere = -1;
    std::thread([&] { seen_elsewhere = odq_set_fatal_mode(ODQ_FATAL_EXIT); }).join();
    EXPECT_EQ(seen_elsewhere, ODQ_FATAL_EXIT);
    EXPECT_EQ(odq_set_fatal_mode(ODQ_FATAL_EXIT), ODQ_FATAL_RETURN);
}

TEST(FatalMode, UnknownModeIsReportedAndChangesNothing) {
    std::string printed = capture_stdout([] { EXPECT_EQ(odq_set_fatal_mode(7), ODQ_FATAL_EXIT); });
    EXPECT_THAT(printed, LogIs(log_line(LOG_ERROR, "odq_set_fatal_mode", "Invalid fatal mode: 7.")));
    // Had 7 been stored, this call would return it.
    EXPECT_EQ(odq_set_fatal_mode(ODQ_FATAL_EXIT), ODQ_FATAL_EXIT);
}

// A report below FATAL never ended the process, so it is no failure either.
TEST_F(ReturnMode, ErrorReportsAreNoFailure) {
    capture_stdout([] {
        // A primitive that is not accepted has size 0.
        EXPECT_EQ(odq_sizeof(0x0102), 0u);
        odq_instance *w = odq_create_writer();
        odq_set_text(w, 0x0C00, "x");
        odq_destroy(&w);
    });
    EXPECT_STREQ(odq_last_error(), "");
}

TEST_F(ReturnMode, LastErrorStaysUntilClearedOrReplaced) {
    odq_instance *r = odq_create_reader();
    ODQ_EXPECT_RETURNS_FATAL(odq_read_odq(r), "odq_fread_default", k_read_msg);
    odq_set_fatal_mode(ODQ_FATAL_RETURN);
    capture_stdout([&] { odq_read_odq(r); });
    // Same reader, now with a good file: success does not wipe the earlier error, which is still
    // there below.
    odq_set_file(r, k_example.c_str());
    odq_read_odq(r);
    EXPECT_STREQ(odq_last_error(), "odq_fread_default: Failed to read from file stream.");
    std::string other_thread = "unset";
    // The message is copied into a string inside the thread that asked for it, so nothing depends
    // on that thread's storage after it ends.
    std::thread([&] { other_thread = odq_last_error(); }).join();
    EXPECT_EQ(other_thread, "");
    odq_clear_error();
    EXPECT_STREQ(odq_last_error(), "");
    odq_destroy(&r);
}

// The file changes under the same reader: each read ends as the file it met says, and a good
// file after a damaged one reads whole.
TEST_F(ReturnMode, AFailedReaderReadsTheNextFile) {
    // An empty error marks a file that must read without failure.
    struct step {
        std::string path;
        std::string error;
    };
    // Good files follow damaged ones and the reverse, so leftovers of either outcome would spoil
    // the next step.
    const step steps[] = {
        {k_hostile + "vfmt_crc_damaged.odq", "odq_read_chunk_end: CRC failed. Possibly file corruption."},
        {k_example, ""},
        {k_hostile + "truncated_in_data.odq", std::string("odq_fread_default: ") + k_read_msg},
        {k_hostile + "version_0_8.odq",
         "odq_handle_VFMT_chunk: The file was created in an incompatible version: v0.8 "
         "(currently v0.7)."},
        {k_example, ""},
    };
    // The number picks the read function: the whole file, the description only, or voxels into the
    // caller's memory. All three must give the same error for the same file, so even the
    // description-only read has to notice data that are cut short.
    for (int reader = 0; reader < 3; ++reader) {
        odq_instance *r = odq_create_reader();
        for (const step &s : steps) {
            SCOPED_TRACE(s.path + " in reader " + std::to_string(reader));
            // An error outlasts a later success, so without this a good file would appear to fail
            // with the previous message.
            odq_clear_error();
            // Starts at 0, which differs from the expected 0x2A, so an untouched target is
            // noticed.
            uint8_t target = 0;
            capture_stdout([&] {
                odq_set_file(r, s.path.c_str());
                if (reader == 0) odq_read_odq(r);
                if (reader == 1) odq_read_info(r);
                if (reader == 2) odq_read_voxels_to(r, &target);
            });
            EXPECT_EQ(odq_last_error(), s.error);
            if (!s.error.empty()) {
                // This also holds for the truncated file, which comes right after a good read: the
                // voxel from that read must not remain visible.
                EXPECT_EQ(odq_get_voxels(r), nullptr);
                continue;
            }
            uint32_t x, y, z, primitive, extra;
            odq_get_volumetric_format(r, &x, &y, &z, &primitive, &extra);
            EXPECT_EQ(x * y * z, 1u);
            if (reader == 0) {
                ASSERT_NE(odq_get_voxels(r), nullptr);
                EXPECT_EQ(*odq_get_voxels(r), k_voxel);
            }
            if (reader == 2) {
                EXPECT_EQ(target, k_voxel);
            }
        }
        odq_destroy(&r);
    }
}

TEST_F(ReturnMode, AFailedWriterWritesTheNextFile) {
    odq_instance *w = odq_create_writer();
    describe_example(w);
    // Buffered, the bytes fail at the final flush; unbuffered, in the write callback.
    odq_set_file(w, "/dev/full");
    // The reporting function tells the two paths apart: here it is odq_write_odq itself, below it
    // is the default write callback.
    ODQ_EXPECT_RETURNS_FATAL(odq_write_odq(w), "odq_write_odq", k_write_msg);
    FILE *full = full_stream();
    odq_set_io(w, full);
    ODQ_EXPECT_RETURNS_FATAL(odq_write_odq(w), "odq_fwrite_default", k_write_msg);

    FILE *out = std::tmpfile();
    odq_set_io(w, out);
    // Closed only once the writer has been given another stream, so the writer is not left holding
    // a closed one.
    std::fclose(full);
    odq_write_odq(w);
    EXPECT_STREQ(odq_last_error(), "");
    // Equality with the example shows that the description survived both failures and that no
    // bytes of the failed attempts reached the new stream.
    EXPECT_EQ(read_stream(out), read_file(k_example));
    odq_destroy(&w);
}

TEST_F(ReturnMode, RefusedDescriptionsWriteNothing) {
    struct refusal {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*describe)(odq_instance *);
        const char *func, *msg;
    };
    const refusal cases[] = {
        {"invalid primitive",
         [](odq_instance *w) {
             capture_stdout([&] {
                 odq_set_volumetric_format(w, 1, 1, 1, 0x0102, 0);
                 odq_set_voxels(w, &k_voxel);
             });
         },
         "check_data", "Size of data is less than 0."},
        {"unknown codec", [](odq_instance *w) { odq_set_compression(w, 2); }, "check_compression",
         "Invalid compression code: 02."},
        // 2 GiB of u8: the voxels are never read, the size alone is refused.
        {"LZ4 past one block",
         [](odq_instance *w) {
             // 65536 * 32768 = 2147483648 bytes, which is more than the limit of 2113929216. Only
             // one byte exists behind the pointer, so the size must be refused before the voxels
             // are touched.
             odq_set_volumetric_format(w, 1u << 16, 1u << 15, 1, 0x0103, 0);
             odq_set_voxels(w, &k_voxel);
         },
         "check_data", "Size of data exceeds the 2113929216 bytes one LZ4 block can hold."},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        odq_instance *w = odq_create_writer();
        FILE *out = std::tmpfile();
        odq_set_io(w, out);
        // The description starts out valid and the case then spoils one part of it, so the refusal
        // has a single cause.
        describe_example(w);
        c.describe(w);
        ODQ_EXPECT_RETURNS_FATAL(odq_write_odq(w), c.func, c.msg);
        // A position of 0 shows that the checks come before the signature is written.
        EXPECT_EQ(std::ftell(out), 0);
        odq_destroy(&w);
    }
}

// The same 2147483648-byte volume as in the refusals above, but written to a named file. The size
// check accepts only a file that exists and is empty.
TEST(WriterDeathTest, Lz4PastOneBlockIsRefusedBeforeTheFirstByte) {
    ODQ_EXPECT_FATAL(
        {
            odq_instance *w = odq_create_writer();
            describe_example(w);
            odq_set_volumetric_format(w, 1u << 16, 1u << 15, 1, 0x0103, 0);
            odq_set_voxels(w, &k_voxel);
            odq_set_file(w, "lz4_past_one_block.odq");
            odq_write_odq(w);
            struct stat st;
            if (stat("lz4_past_one_block.odq", &st) != 0 || st.st_size != 0) std::exit(2);
            std::exit(0);
        },
        "check_data", "Size of data exceeds the 2113929216 bytes one LZ4 block can hold.");
    // Even a refused write can leave the empty file on disk.
    std::remove("lz4_past_one_block.odq");
}

// The caller's own stream callbacks may use the default ones: a failure inside them fails the
// whole call with one report, and no exception passes through the caller's frames.
size_t delegating_read(odq_instance *inst, void *buffer, uint32_t n) {
    return odq_fread_default(inst, buffer, n);
}
size_t delegating_write(odq_instance *inst, void *buffer, uint32_t n) {
    return odq_fwrite_default(inst, buffer, n);
}

TEST_F(ReturnMode, CallbacksThatFailInsideFailTheCall) {
    odq_instance *r = odq_create_reader();
    // Replaces the callback that the new reader came with; the default one is still reached, but
    // through a frame of the caller.
    r->read_fn = delegating_read;
    odq_set_file(r, (k_hostile + "truncated_in_data.odq").c_str());
    std::string printed = capture_stdout([&] { odq_read_odq(r); });
    EXPECT_STREQ(odq_last_error(), "odq_fread_default: Failed to read from file stream.");
    // Exactly one line is expected, naming the inner function where the read failed, with no
    // second report from the outer call.
    EXPECT_THAT(printed, LogIs(log_line(LOG_FATAL, "odq_fread_default", k_read_msg)));
    odq_destroy(&r);

    odq_instance *w = odq_create_writer();
    w->write_fn = delegating_write;
    describe_example(w);
    odq_set_io(w, full_stream());
    printed = capture_stdout([&] { odq_write_odq(w); });
    EXPECT_STREQ(odq_last_error(), "odq_fwrite_default: Failed to write to file stream.");
    EXPECT_THAT(printed, LogIs(log_line(LOG_FATAL, "odq_fwrite_default", k_write_msg)));
    odq_destroy(&w);
}

// A writer handed to a reader keeps its description: nothing is read, so nothing is reset.
TEST_F(ReturnMode, WrongKindOfInstanceReturns) {
    odq_instance *w = odq_create_writer();
    describe_example(w);
    // The stream is readable and holds a good file, so the absent read function is the only reason
    // to fail.
    odq_set_io(w, std::fopen(k_example.c_str(), "rb"));
    ODQ_EXPECT_RETURNS_FATAL(
        odq_read_odq(w), "odq_fread",
        "Call to NULL read function. Please check if the ODQ instance is a reader.");
    EXPECT_EQ(w->voxels_nbytes, 1u);
    EXPECT_NE(w->grid_buffer, nullptr);
    odq_destroy(&w);
    odq_instance *r = odq_create_reader();
    // A reader accepts the same description as a writer, so the write gets as far as the absent
    // write function and is refused there.
    describe_example(r);
    FILE *out = std::tmpfile();
    odq_set_io(r, out);
    ODQ_EXPECT_RETURNS_FATAL(
        odq_write_odq(r), "odq_fwrite",
        "Call to NULL write function. Please check if the ODQ instance is a writer.");
    // The signature must not reach the stream either.
    EXPECT_EQ(std::ftell(out), 0);
    odq_destroy(&r);
}

TEST(ReturnModeDeathTest, AllocationFailureReturnsNull) {
#ifdef ODQ_TEST_ASAN
    GTEST_SKIP() << "the address sanitizer ends the process on a refused block";
#else
    // Runs in a child process, so the memory limit does not burden the remaining tests. The
    // request of UINT32_MAX bytes, almost 4 GiB, cannot fit within 64 MiB; both the returned
    // pointer and the slot must then be null. The child reports the outcome through its exit code.
    EXPECT_EXIT(
        {
            limit_memory(size_t(64) << 20);
            odq_set_fatal_mode(ODQ_FATAL_RETURN);
            uint8_t *slot = nullptr;
            uint8_t *got = odq_alloc(nullptr, &slot, UINT32_MAX);
            bool ok = !got && !slot &&
                      std::string(odq_last_error()) == "odq_alloc: Memory allocation failure.";
            std::exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

// ---- log function

struct logged {
    int level;
    std::string func, message;
    // Lets whole vectors of events be compared, which checks their order and number as well.
    bool operator==(const logged &o) const {
        return level == o.level && func == o.func && message == o.message;
    }
};

// The context must be the vector given when the function was installed. Both texts are copied into
// strings, so they need not outlive the call.
void record_event(void *ctx, int level, const char *func, const char *message) {
    static_cast<std::vector<logged> *>(ctx)->push_back({level, func, message});
}

TEST_F(ReturnMode, LogFunctionGetsEveryEventInsteadOfStandardOutput) {
    // Has to outlive its use as the log context, which ends when the log function is reset below.
    std::vector<logged> events;
    odq_set_log_fn(record_event, &events);
    const std::string long_text(5000, 'x');
    std::string printed = capture_stdout([&] {
        // Arrives as 42%: the log function receives the formatted message, not the format and its
        // arguments.
        log_event(LOG_INFO, "caller", "%d%%", 42);
        log_event(LOG_WARN, "caller", "%s", long_text.c_str());
        odq_instance *r = odq_create_reader();
        odq_read_odq(r);
        odq_destroy(&r);
    });
    EXPECT_EQ(printed, "");
    // The long message arrives whole, and without the default line's warning about it.
    const std::vector<logged> expected = {{LOG_INFO, "caller", "42%"},
                                          {LOG_WARN, "caller", long_text},
                                          {LOG_FATAL, "odq_fread_default", k_read_msg}};
    EXPECT_EQ(events, expected);

    // The level filter also applies to an installed log function, so the warning below adds no
    // event. The level is then lowered again so that later events pass.
    log_set_level(LOG_ERROR);
    log_event(LOG_WARN, "caller", "dropped");
    log_set_level(LOG_TRACE);
    EXPECT_EQ(events.size(), expected.size());

    // A null function brings back the default lines on standard output.
    odq_set_log_fn(nullptr, nullptr);
    printed = capture_stdout([] { log_event(LOG_INFO, "caller", "back"); });
    EXPECT_THAT(printed, LogIs(log_line(LOG_INFO, "caller", "back")));
}

// Each event has its own record: lines logged at once by several threads are each whole, with
// their own values, and a log function installed meanwhile gets each event whole or not at all.
TEST(ConcurrentLogging, EveryLineKeepsItsOwnValues) {
    // Makes 8 * 200 = 1600 events in each of the two rounds.
    constexpr int k_threads = 8, k_events = 200;
    // Returns the threads while they are running; the caller must join them before the vector is
    // destroyed.
    auto log_all = [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < k_threads; ++t)
            threads.emplace_back([t] {
                for (int e = 0; e < k_events; ++e) {
                    // Odd and even threads differ in level, name and argument types, so a record
                    // mixed from two events would not match either form.
                    if (t % 2)
                        log_event(LOG_INFO, "odd", "thread %d event %d", t, e);
                    else
                        log_event(LOG_WARN, "even", "%s %d, %d", "even thread", t, e);
                }
            });
        return threads;
    };
    std::string printed = capture_stdout([&] {
        for (std::thread &t : log_all()) t.join();
    });
    // A set, because the order of lines from different threads is not fixed. Each pair of thread
    // and event number gives a different line.
    std::set<std::string> expected;
    for (int t = 0; t < k_threads; ++t)
        for (int e = 0; e < k_events; ++e)
            expected.insert(t % 2 ? log_line(LOG_INFO, "odd",
                                             "thread " + std::to_string(t) + " event " +
                                                 std::to_string(e))
                                  : log_line(LOG_WARN, "even",
                                             "even thread " + std::to_string(t) + ", " +
                                                 std::to_string(e)));
    std::set<std::string> lines;
    std::string stripped = strip_timestamps(printed);
    for (size_t at = 0; at < stripped.size();) {
        // One past the newline, so each piece keeps its line ending.
        size_t end = stripped.find('\n', at) + 1;
        lines.insert(stripped.substr(at, end - at));
        at = end;
    }
    // A torn or mixed line would appear as an extra entry and leave its true form missing.
    EXPECT_EQ(lines, expected);

    // The counters are atomic because several threads may call the log function at the same time.
    struct counter {
        std::atomic<int> events{0}, broken{0};
    } first, second;
    odq_log_fn count = [](void *ctx, int, const char *func, const char *message) {
        auto *c = static_cast<counter *>(ctx);
        c->events++;
        std::string f = func, m = message;
        // The name and the start of the message must belong to the same kind of thread; a name
        // paired with the other kind's text counts as broken.
        bool whole = (f == "odd" && m.rfind("thread ", 0) == 0) ||
                     (f == "even" && m.rfind("even thread ", 0) == 0);
        if (!whole) c->broken++;
    };
    printed = capture_stdout([&] {
        std::vector<std::thread> threads = log_all();
        // Swaps only the context while the threads log. An event goes to one counter or the other
        // depending on timing, so only the sum can be checked.
        for (int i = 0; i < 100; ++i) {
            odq_set_log_fn(count, &first);
            odq_set_log_fn(count, &second);
        }
        // The threads end before the function is removed and the counters are read, so no event
        // can arrive later.
        for (std::thread &t : threads) t.join();
        odq_set_log_fn(nullptr, nullptr);
    });
    // Events logged before the first installation went to standard output, one line each, and
    // belong in the total.
    size_t default_lines = size_t(std::count(printed.begin(), printed.end(), '\n'));
    EXPECT_EQ(first.events + second.events + default_lines, size_t(k_threads * k_events));
    EXPECT_EQ(first.broken + second.broken, 0);
}

// Readers on several threads at once, each in return mode, each with its own last error.
TEST(ConcurrentFailures, EachThreadKeepsItsOwnError) {
    // Files and errors are matched by index. With t % 3, the six threads make two readers for each
    // file, so good and damaged files are read side by side.
    const std::string files[] = {k_example, k_hostile + "data_crc_damaged.odq",
                                 k_hostile + "signature_last_byte.odq"};
    const std::string errors[] = {"", "odq_read_chunk_end: CRC failed. Possibly file corruption.",
                                  "odq_read_file_sig: Not an ODQ file."};
    std::atomic<int> wrong{0};
    // Discards the reports. It is installed once here and serves the threads started below, unlike
    // the fatal mode.
    odq_set_log_fn([](void *, int, const char *, const char *) {}, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // Set inside the thread, since a new thread starts in exit mode and the first damaged
            // file would end the process.
            odq_set_fatal_mode(ODQ_FATAL_RETURN);
            for (int i = 0; i < 20; ++i) {
                odq_instance *r = odq_create_reader();
                odq_set_file(r, files[t % 3].c_str());
                // With two threads asked for, the error must still reach the thread that called
                // the read.
                odq_set_threads(r, 2);
                odq_read_odq(r);
                if (odq_last_error() != errors[t % 3]) wrong++;
                // Cleared on each pass, so that every read has to produce its own error and not
                // show the one before.
                odq_clear_error();
                odq_destroy(&r);
            }
        });
    for (std::thread &t : threads) t.join();
    odq_set_log_fn(nullptr, nullptr);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
