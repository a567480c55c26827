/*
 * Unit tests for the util layer: strict number parsing, UTF-8 checking and lossy decoding, ASCII
 * case helpers, IoError messages and staged rethrow, the line reader on plain and gzip files, and
 * the parallel helpers. Each test builds its own input, with temporary files made through
 * test::write_temp. The log test depends on process-wide state: one sink is installed per process,
 * so it goes through test::use_log_hook. The thread-count test sets KALVANE_NUM_THREADS and
 * removes it again before returning.
 */
#include <atomic>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "test_helpers.hpp"
#include "util/error.hpp"
#include "util/line_reader.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

using namespace kalvane;

// The whole string must be an optional single sign followed by decimal digits. Whitespace, a
// decimal point, hex and hybrid-36 forms are all refused, and so is 2147483648, which is one past
// the largest 32-bit signed value.
TEST(Text, IntegersAreStrict) {
    EXPECT_EQ(util::parse_i32("42"), 42);
    EXPECT_EQ(util::parse_i32("-7"), -7);
    EXPECT_EQ(util::parse_i32("+7"), 7);
    for (const char* bad : {"", "+", "-", "1 2", "1.0", "A0000", "2147483648", "0x10", "+-1"})
        EXPECT_FALSE(util::parse_i32(bad).has_value()) << bad;
    // The unsigned parser still takes a leading '+', but it refuses '-' and 4294967296 (2^32).
    EXPECT_EQ(util::parse_u32("+5"), 5u);
    EXPECT_FALSE(util::parse_u32("-5").has_value());
    EXPECT_FALSE(util::parse_u32("4294967296").has_value());
}

// Out-of-range exponents do not fail: 1e60 overflows a float to infinity and 1e-60 underflows to
// zero. NaN and inf are taken by name, but "infin" is refused because the whole string must match,
// and " 1" is refused because leading space is not skipped.
TEST(Text, FloatsAcceptDecimalAndExponentForms) {
    EXPECT_FLOAT_EQ(*util::parse_f32("1.5"), 1.5f);
    EXPECT_FLOAT_EQ(*util::parse_f32("-.5"), -0.5f);
    EXPECT_FLOAT_EQ(*util::parse_f32("+2."), 2.0f);
    EXPECT_FLOAT_EQ(*util::parse_f32("1e3"), 1000.0f);
    EXPECT_TRUE(std::isinf(*util::parse_f32("1e60")));
    EXPECT_EQ(*util::parse_f32("1e-60"), 0.0f);
    EXPECT_TRUE(std::isnan(*util::parse_f32("NaN")));
    EXPECT_TRUE(std::isinf(*util::parse_f32("-inf")));
    for (const char* bad : {"", "-", "1.2.3", "abc", "1e", "1,5", " 1", "infin"})
        EXPECT_FALSE(util::parse_f32(bad).has_value()) << bad;
}

// The ASCII sentence is longer than eight bytes, so it reaches the eight-byte fast path mentioned
// further down.
TEST(Text, Utf8Validation) {
    EXPECT_TRUE(util::valid_utf8("plain ascii text that is longer than eight bytes"));
    EXPECT_TRUE(util::valid_utf8("\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(util::valid_utf8("\xFF"));
    EXPECT_FALSE(util::valid_utf8("abc\xC3"));          // truncated sequence
    EXPECT_FALSE(util::valid_utf8("\xC0\x80"));         // overlong
    EXPECT_FALSE(util::valid_utf8("\xED\xA0\x80"));     // surrogate
}

// Bytes, what Python's bytes.decode("utf-8", "replace") gives for them, and whether
// its strict decode accepts them: overlong forms, surrogates, code points past
// U+10FFFF, cut-short sequences and stray continuation bytes, next to valid ones.
TEST(Text, OneStrictUtf8DecoderAgreesWithPython) {
    using namespace std::string_literals;
    // Each case gives an input, the output utf8_lossy must give for it, and the answer valid_utf8
    // must give for it.
    struct Case {
        std::string bytes, replaced;
        bool valid;
    };
    // In the invalid cases, the number of replacement sequences in the expected output fixes how
    // utf8_lossy must split a bad run into separate errors.
    const Case cases[] = {
        {"\xC0\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xC1\xBF"s, "\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xE0\x80\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xE0\x9F\xBF"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xF0\x80\x80\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xF0\x8F\xBF\xBF"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xED\xA0\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xED\xBF\xBF"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xF4\x90\x80\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xF5\x80\x80\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"a\xE2\x82"s, "a\xEF\xBF\xBD"s, false},
        {"\xF0\x9F\x98z"s, "\xEF\xBF\xBDz"s, false},
        {"x\xC3"s, "x\xEF\xBF\xBD"s, false},
        {"\x80\xBF"s, "\xEF\xBF\xBD\xEF\xBF\xBD"s, false},
        {"\xC3\xA9"s, "\xC3\xA9"s, true},
        {"\xE2\x82\xAC"s, "\xE2\x82\xAC"s, true},
        {"\xF0\x9F\x98\x80"s, "\xF0\x9F\x98\x80"s, true},
        {"\xEF\xBF\xBF"s, "\xEF\xBF\xBF"s, true},
        {"\xF4\x8F\xBF\xBF"s, "\xF4\x8F\xBF\xBF"s, true},
        {"ok\xFF\xC3(A"s, "ok\xEF\xBF\xBD\xEF\xBF\xBD(A"s, false},
        {"\xE0\xA0\x80\xED\x9F\xBF"s, "\xE0\xA0\x80\xED\x9F\xBF"s, true},
    };
    // Each case is checked three ways: strict validation, lossy decoding, and validation again
    // behind an ASCII prefix.
    for (const Case& c : cases) {
        EXPECT_EQ(util::valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(util::utf8_lossy(c.bytes), c.replaced) << testing::PrintToString(c.bytes);
        // Behind eight ASCII bytes (the fast path) the answer is the same.
        EXPECT_EQ(util::valid_utf8("12345678" + c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
    // Code points as decoded, and the decoder stops after each.
    const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s;
    std::vector<char32_t> got;
    // next_code_point moves i past the sequence it decoded. If it did not advance, this loop would
    // never end; if it returned no value, value() would throw.
    for (size_t i = 0; i < text.size();) got.push_back(util::next_code_point(text, i).value());
    // The expected list holds one code point of each UTF-8 length, one to four bytes.
    EXPECT_EQ(got, (std::vector<char32_t>{U'A', 0xE9, 0x20AC, 0x1F600}));
}

// upper and lower map only ASCII letters and pass the bytes of multibyte characters through
// unchanged.
TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
    EXPECT_EQ(util::upper("se\xC3\xA9x"), "SE\xC3\xA9X");
    EXPECT_EQ(util::lower("CL\xC3\x89x"), "cl\xC3\x89x");
    EXPECT_TRUE(util::ends_with_ignore_case("1GYA.CIF", ".cif"));
    EXPECT_TRUE(util::ends_with_ignore_case("a.Cif", ".CIF"));
    // A name shorter than the suffix never matches.
    EXPECT_FALSE(util::ends_with_ignore_case("cif", ".cif"));
}

TEST(Errors, IoErrorKeepsItsCauseUnderAPrefix) {
    // The message is the system text for the errno, then "(os error N)", then the path in single
    // quotes.
    IoError e(ENOENT, "/data/x.pdb");
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2): '/data/x.pdb'");
    EXPECT_EQ(e.os_text(), "No such file or directory");
    // with_prefix returns a new error whose message starts with "prefix: ". The errno and path
    // stay readable on their own.
    const IoError staged = e.with_prefix("PDB parsing failed");
    EXPECT_STREQ(staged.what(), "PDB parsing failed: No such file or directory (os error 2): '/data/x.pdb'");
    EXPECT_EQ(staged.error_number(), ENOENT);
    EXPECT_EQ(staged.path(), "/data/x.pdb");
    // With an empty path, the quoted path part is left out.
    EXPECT_STREQ(IoError(EISDIR, "").what(), "Is a directory (os error 21)");
    // Without an errno it is a fault of the data, not of the system.
    EXPECT_EQ(IoError("corrupt or truncated gzip data").error_number(), 0);
    // rethrow_staged: the cause survives, anything else becomes the stage's type.
    try {
        // An IoError that carries an errno comes back out as an IoError, with the stage prefix
        // added to its message.
        rethrow_staged<ParseError>("Structure parsing failed", [] { throw IoError(EACCES, "p.cif"); });
        // FAIL is reached only if nothing was thrown.
        FAIL();
    } catch (const IoError& got) {
        EXPECT_EQ(got.error_number(), EACCES);
        EXPECT_STREQ(got.what(), "Structure parsing failed: Permission denied (os error 13): 'p.cif'");
    }
    try {
        // An IoError without an errno comes back out as the stage's type, here ParseError, under
        // the same prefix.
        rethrow_staged<ParseError>("Structure parsing failed", [] { throw IoError("stream did not contain valid UTF-8"); });
        FAIL();
    } catch (const ParseError& got) {
        EXPECT_STREQ(got.what(), "Structure parsing failed: stream did not contain valid UTF-8");
    }
}

TEST(LineReader, SplitsLinesAndDropsCarriageReturns) {
    std::string big(100000, 'x');
    auto path = test::write_temp("lines.txt", "a\r\nbb\n\n" + big + "\nlast");
    // The 100000-byte line is far larger than the 16-byte buffer, so the reader has to refill and
    // grow its buffer.
    util::LineReader r(path, 16);  // tiny buffer: exercises refills and growth
    std::string_view line;
    std::vector<std::string> got;
    while (r.next(line)) got.emplace_back(line);
    // Five lines are expected: CR is stripped before LF, the blank line stays as an empty string,
    // and the final line is returned even without a newline.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "a");
    EXPECT_EQ(got[1], "bb");
    EXPECT_EQ(got[2], "");
    EXPECT_EQ(got[3], big);
    EXPECT_EQ(got[4], "last");
}

TEST(LineReader, ReportsOsErrorsAndInvalidUtf8) {
    try {
        // A missing file throws from the constructor, before any read.
        util::LineReader r("/nonexistent/file.pdb");
        FAIL() << "expected an error";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
    }
    std::string_view line;
    // A directory fails as an IoError, whether at opening (the reader peeks for the gzip
    // magic) or at the first read.
    EXPECT_THROW(
        {
            util::LineReader dir("/tmp");
            dir.next(line);
        },
        IoError);
    // The first line is valid and the second is not.
    auto path = test::write_temp("bad.txt", "ok\n\xFF\xFE\n");
    util::LineReader r(path);
    ASSERT_TRUE(r.next(line));
    // The bad bytes surface only on the next call that returns their line, so UTF-8 is checked as
    // lines are read.
    EXPECT_THROW(r.next(line), IoError);
}

namespace {
// One gzip member holding `text`.
std::string gzip_member(const std::string& text) {
    // Window bits of 15 + 16 tell zlib to write a gzip header and trailer instead of a raw zlib
    // stream.
    z_stream z{};
    // EXPECT is used here instead of ASSERT because gtest's ASSERT macros only work in functions
    // that return void.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The output is sized at deflateBound plus 64 bytes of slack for the gzip wrapper, so a single
    // Z_FINISH call can finish the stream.
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END means all the input was compressed in this one call.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The string is cut down to the bytes actually produced.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// The buffer defaults to 16 bytes, so even short files go through refills.
std::vector<std::string> all_lines(const std::string& path, size_t buffer = 16) {
    util::LineReader r(path, buffer);
    std::string_view line;
    std::vector<std::string> got;
    while (r.next(line)) got.emplace_back(line);
    return got;
}
}  // namespace

TEST(LineReader, ReadsGzipByContentMemberAfterMember) {
    std::string text;
    // 5000 CRLF lines plus an unterminated "last" give 5001 lines. The plain read is the reference
    // for every gzip read below.
    for (int i = 0; i < 5000; ++i) text += "ATOM line " + std::to_string(i) + "\r\n";
    text += "last";
    const auto plain = all_lines(test::write_temp("plain.txt", text));
    ASSERT_EQ(plain.size(), 5001u);
    // Any name: the magic bytes decide. Several members and trailing zero padding read as one text.
    EXPECT_EQ(all_lines(test::write_temp("one.dat", gzip_member(text))), plain);
    // The cuts at 777 and 40777 fall inside lines, so lines cross member boundaries. After the
    // last member come 512 zero bytes, which must read as nothing.
    const std::string multi = gzip_member(text.substr(0, 777)) + gzip_member(text.substr(777, 40000)) +
                              gzip_member(text.substr(40777)) + std::string(512, '\0');
    // A 7-byte buffer is used here, so refills also fall inside lines and members.
    EXPECT_EQ(all_lines(test::write_temp("multi.gz", multi), 7), plain);
    EXPECT_TRUE(all_lines(test::write_temp("empty.gz", gzip_member(""))).empty());
    // Files shorter than the magic number are plain text.
    EXPECT_EQ(all_lines(test::write_temp("one_byte.txt", "\x1f")), std::vector<std::string>{"\x1f"});
}

TEST(LineReader, ReportsTruncatedOrCorruptGzipAndInvalidUtf8Inside) {
    std::string text(200000, 'a');
    const std::string packed = gzip_member(text + "\n");
    auto read_all = [](const std::string& path) { return all_lines(path, 1024); };
    try {
        // Half a gzip stream must fail with exactly the kCorruptGzip message. No path or errno is
        // added to it.
        read_all(test::write_temp("cut.gz", packed.substr(0, packed.size() / 2)));
        FAIL() << "expected an error";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), util::LineReader::kCorruptGzip);
    }
    std::string broken = packed;
    // Bytes 20 to 59 fall past gzip's 10-byte header, inside the deflate data. The test requires
    // an IoError but not any particular message.
    for (size_t i = 20; i < 60 && i < broken.size(); ++i) broken[i] = static_cast<char>(0xFF);
    EXPECT_THROW(read_all(test::write_temp("broken.gz", broken)), IoError);
    try {
        // Invalid UTF-8 found after decompression is reported with exactly the kInvalidUtf8 text.
        read_all(test::write_temp("bad_utf8.gz", gzip_member("ok\n\xFF\xFE\n")));
        FAIL() << "expected an error";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), util::LineReader::kInvalidUtf8);
    }
}

TEST(ParallelMap, KeepsInputOrderForAnyThreadCount) {
    // Output slot i must hold f(i) whatever the thread count, including more threads than fit
    // evenly.
    for (size_t threads : {1, 2, 3, 8}) {
        auto out = util::parallel_map(1000, [](size_t i) { return i * i; }, threads);
        ASSERT_EQ(out.size(), 1000u);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * i);
    }
    // Zero items gives an empty result with the default thread count.
    EXPECT_TRUE(util::parallel_map(0, [](size_t i) { return i; }).empty());
}

TEST(ParallelMap, RethrowsTheFirstErrorInInputOrder) {
    for (size_t threads : {1, 2, 4}) {
        try {
            util::parallel_for(
                200,
                [](size_t i) {
                    // Index 150 throws without waiting.
                    if (i == 150) throw std::runtime_error("late");
                    if (i == 37) {
                        // Index 37 sleeps for 20 ms before it throws, so with several threads
                        // index 150 can throw first in time. The error from the lower index must
                        // still be the one rethrown.
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        throw std::runtime_error("first");
                    }
                },
                threads);
            FAIL() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "first") << threads;
        }
    }
}

TEST(ParallelMap, ThreadCountFromEnvironment) {
    // A numeric value sets the thread count directly.
    setenv("KALVANE_NUM_THREADS", "3", 1);
    EXPECT_EQ(util::num_threads(), 3u);
    // A value that does not parse falls back to a count of at least one.
    setenv("KALVANE_NUM_THREADS", "zero", 1);
    EXPECT_GE(util::num_threads(), 1u);
    // The variable is removed so later tests use the default.
    unsetenv("KALVANE_NUM_THREADS");
}

namespace {
// g_seen has no lock. The test checks that every record was delivered on the calling thread.
std::vector<std::pair<std::thread::id, std::string>> g_seen;
void capture(const log::Record& r) { g_seen.emplace_back(std::this_thread::get_id(), r.message); }
}  // namespace

TEST(ParallelMap, WorkerLogRecordsAreDeliveredOnTheCallingThread) {
    // one sink per process: whichever test installs first, the shared dispatcher holds it
    ASSERT_TRUE(test::use_log_hook(&capture));
    // The logging dispatcher holds a single sink per process, so a second install_sink returns
    // false.
    EXPECT_FALSE(log::install_sink(&capture));  // a second installation is refused
    g_seen.clear();
    // Eight tasks run on four threads, and each task logs once.
    util::parallel_for(8, [](size_t i) { LOG_INFO("test", "task ", i); }, 4);
    // All eight records must be delivered by the time parallel_for returns.
    ASSERT_EQ(g_seen.size(), 8u);
    for (auto& [tid, msg] : g_seen) EXPECT_EQ(tid, std::this_thread::get_id());
}

TEST(ParallelMap, WorksInAForkedChildAfterUseInTheParent) {
    // The parent uses the pool before fork, so the child inherits whatever state that use left
    // behind.
    auto before = util::parallel_map(64, [](size_t i) { return i + 1; }, 2);
    ASSERT_EQ(before.back(), 64u);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child must still be able to run four-thread work after fork.
        auto out = util::parallel_map(1000, [](size_t i) { return 2 * i; }, 4);
        bool ok = out.size() == 1000;
        for (size_t i = 0; ok && i < out.size(); ++i) ok = out[i] == 2 * i;
        // _exit skips atexit handlers and gtest teardown in the child. The exit code alone carries
        // the result back to the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The parent requires a normal exit with status 0, so a crash in the child fails the test as
    // well.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
