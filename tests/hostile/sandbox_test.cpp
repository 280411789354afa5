// The sandbox's own behaviour: the framing the parent reads, and the Runner
// that runs children, N at a time, with cancel and the order of callbacks.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containment/containment.h"
#include "containment/landlock.h"
#include "containment/seccomp_filter.h"
#include "crash_record.h"
#include "frame.h"
#include "sandbox.h"

namespace {

using namespace handler_inspect;
using End = Child_Outcome::End;

std::string step(Calls calls)
{
    return frame::encode(frame::Type::step, frame::word(calls.bits()));
}
std::string report(const std::string& json)
{
    return frame::encode(frame::Type::report, json);
}
// Builds a bare header of two 32-bit words in host byte order, type then length, with no body
// after it, so a case can forge a header the encoder would never write. The cases read type 1 as a
// step, 2 as a report, 4 as a status and 5 as a crash record.
std::string header(std::uint32_t type, std::uint32_t length)
{
    const std::uint32_t words[2] = {type, length};
    return {reinterpret_cast<const char*>(words), sizeof words};
}

// Each case is fed whole, one byte at a time and in pieces of three, and must give the same step,
// report and error every time. So the reader has to carry a partial header or body over from one
// feed to the next.
TEST(Frame_Reader, ReadsWhatArrivesWholeOrInPiecesAndRefusesWhatBreaksTheRules)
{
    struct Case {
        const char* name;
        std::string stream;
        Calls step;
        // The error is "" when the stream breaks no rule.
        std::string report; // "-" for none
        std::string error;
    } const cases[] = {
        {"step and report",
         step(Call::load) + step(Call::probe_instances | Call::logon) + report("{}"),
         Call::probe_instances | Call::logon, "{}", ""},
        {"the last report counts", report("[1]") + report("[2]"), {}, "[2]", ""},
        {"an empty report", report(""), {}, "", ""},
        {"unknown type",
         header(9, 0) + report("{}"),
         {},
         "-", // nothing after it is believed
         "a frame of unknown type 9"},
        {"report above the bound",
         header(2, (1U << 20) + 1),
         {},
         "-",
         "a report of 1048577 bytes, above the bound of 1048576"},
        {"step above the bound", header(1, 5), {}, "-", "a step of 5 bytes, above the bound of 4"},
        {"step of less than a word",
         header(1, 2) + "ab" + report("{}"),
         {},
         "-",
         "a step of 2 bytes, not one word"},
        {"step of no known call", step(Call::load) + header(1, 4) + frame::word(1U << 31),
         Call::load, "-", "a step of unknown calls 2147483648"},
        {"body cut short",
         header(2, 10) + "{\"a\"",
         {},
         "-",
         "a frame cut short after 4 of 10 bytes"},
        {"header cut short",
         report("{}") + std::string("\x02\x00", 2),
         {},
         "{}",
         "a header cut short after 2 bytes"},
    };
    for (const auto& c : cases) {
        // Pieces of three do not divide the eight-byte header, so feeds also end inside a header
        // word, not only between frames.
        for (const std::size_t piece : {c.stream.size(), std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
            frame::Reader reader;
            for (std::size_t at = 0; at < c.stream.size(); at += piece) {
                // The min trims the last piece. For example, a ten-byte stream in pieces of three
                // is fed as 3, 3, 3 and then 1.
                reader.feed(c.stream.data() + at, std::min(piece, c.stream.size() - at));
            }
            // Only at the end of the stream can the reader tell that a header or body was cut
            // short, so the two cut-short cases need this call before their errors appear.
            reader.finish();
            // Once an error is raised, later frames are ignored but earlier ones stand. In the
            // case of a step with no known call, the step read before it (load) is still reported.
            EXPECT_EQ(reader.step(), c.step);
            EXPECT_EQ(reader.report().value_or("-"), c.report);
            EXPECT_EQ(reader.error(), c.error);
        }
    }
}

TEST(Frame_Reader, DecodesAReportWithinItsDepthAndNothingElse)
{
    // nested(n) gives n opening brackets and then n closing ones. So nested(max_depth) is the
    // deepest report accepted, and one level more must throw.
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_NO_THROW(frame::decode_report(nested(frame::max_depth)));
    EXPECT_THROW(frame::decode_report(nested(frame::max_depth + 1)), frame::Malformed);
    // Brackets in strings, and escaped quotes, do not nest.
    const std::string in_string = R"([")" + std::string(500, '[') + R"(\""])";
    // The report is a single string made of the 500 brackets and one escaped quote, so it decodes
    // to 501 characters and adds no depth.
    EXPECT_EQ(frame::decode_report(in_string)[0].get<std::string>().size(), 501U);
    // These are refused: an empty report, an unclosed object, a member with no value, two values
    // one after the other, and a byte that is not UTF-8.
    for (const char* bad : {"", "{", "{\"a\":}", "[1] [2]", "\xff"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(frame::decode_report(bad), frame::Malformed);
    }
}

/// A crash record of `frames` frames, as the loader's recorder frames it.
std::string crash_frame(std::size_t frames)
{
    // The record holds a SIGSEGV and `frames` copies of the same address. It is then encoded and
    // wrapped in a crash frame.
    crash::Record record;
    record.signal = SIGSEGV;
    record.frames.assign(frames, 0x1000);
    return frame::encode(frame::Type::crash, crash::encode(record));
}

TEST(Frame_Reader, KeepsTheLastCrashRecordsAndRefusesAForgedOne)
{
    // The encoding of a default record is the base that the forgeries below are cut from.
    std::string body = crash::encode(crash::Record{});
    const std::string well_formed = crash_frame(3);
    frame::Reader reader;
    // This feeds five more records than the reader keeps, with frame counts cycling from 0 to 6,
    // and then one record of three frames. Only the newest max_crash_records may stay, so the
    // oldest ones are dropped.
    for (std::size_t i = 0; i < frame::max_crash_records + 5; ++i) {
        const std::string one = crash_frame(i % 7);
        reader.feed(one.data(), one.size());
    }
    reader.feed(well_formed.data(), well_formed.size());
    reader.finish();
    EXPECT_EQ(reader.error(), "");
    ASSERT_EQ(reader.crash_records().size(), frame::max_crash_records);
    EXPECT_EQ(crash::decode(reader.crash_records().back()).frames.size(), 3U); // the last kept

    // A count that claims more frames than the body holds, a body cut short
    // and one above the bound: nothing after them is believed.
    std::string claims_more = body;
    // Writes 9 into the frame count while the body still holds only what the default record
    // encoded.
    claims_more[offsetof(crash::Wire_Header, frame_count)] = 9;
    const std::string forged[] = {
        frame::encode(frame::Type::crash, claims_more),
        frame::encode(frame::Type::crash, body.substr(0, 10)),
        header(5, static_cast<std::uint32_t>(crash::max_record_size + 1)),
    };
    // finish() is never called on these readers, so feed itself must raise each refusal. The
    // well-formed record that follows must not be kept.
    for (const auto& stream : forged) {
        frame::Reader forged_reader;
        const std::string all = stream + well_formed;
        forged_reader.feed(all.data(), all.size());
        EXPECT_NE(forged_reader.error(), "");
        EXPECT_TRUE(forged_reader.crash_records().empty()) << forged_reader.error();
    }
}

TEST(Calls, ReadAsTheirStepIsTold)
{
    // The names come out in a fixed order, whatever order the bits were joined in, with commas and
    // a final "and". Some calls read as phrases rather than their bare names.
    EXPECT_EQ(to_string({}), "");
    EXPECT_EQ(to_string(Call::release), "release of the records");
    EXPECT_EQ(to_string(Call::exterminator | Call::factory), "factory and exterminator");
    EXPECT_EQ(to_string(Call::logon | Call::probe_instances | Call::get_state),
              "probe_instances, get_state and logon");
    // Bit 0 is load and bit 1 is factory. from_bits returns nullopt for any bit that no call has,
    // such as bit 9.
    EXPECT_EQ(Calls::from_bits(0x3), Call::load | Call::factory);
    EXPECT_EQ(to_string(Call::base), "the base's own operations");
    EXPECT_EQ(Calls::from_bits(1U << 9), std::nullopt); // no call's bit
}

TEST(Frame_Reader, TakesOnEachStreamItsOwnTypesAlone)
{
    const std::string status = frame::encode(frame::Type::status, frame::word(0x1234));
    // A reader for the to_guard stream accepts status frames, type 4, whose body is one word.
    frame::Reader guard(frame::Stream::to_guard);
    guard.feed(status.data(), status.size());
    guard.finish();
    EXPECT_EQ(guard.error(), "");
    ASSERT_TRUE(guard.last(frame::Type::status));
    EXPECT_EQ(frame::word_of(*guard.last(frame::Type::status)), 0x1234U);

    // The loader cannot forge the reaper's word to its guard, nor the other way.
    frame::Reader tool;
    // A reader built with no stream argument refuses type 4. The to_guard reader refuses type 2
    // the same way.
    tool.feed(status.data(), status.size());
    EXPECT_EQ(tool.error(), "a frame of unknown type 4");
    frame::Reader other(frame::Stream::to_guard);
    other.feed(report("{}").data(), report("{}").size());
    EXPECT_EQ(other.error(), "a frame of unknown type 2");
    frame::Reader long_status(frame::Stream::to_guard);
    // Only the header is fed. The status length is refused from the header alone, before any body
    // arrives.
    long_status.feed(header(4, 5).data(), frame::header_size);
    EXPECT_EQ(long_status.error(), "a status of 5 bytes, above the bound of 4");

    // word_of returns nullopt for a body shorter than one word.
    EXPECT_EQ(frame::word_of("abc"), std::nullopt);
}

/// A call made in a confined child, and how it must end.
struct Confined_Call {
    const char* name;
    // The call returns a negative value on failure, with errno set.
    std::function<long()> call;
    int error; ///< what the call fails with, or 0
};

/// Makes each call in a child of its own, with no_new_privs, once `confine`
/// (0, or the error number) has confined it, and checks how it ended. Skips
/// the test where `confine` fails with EINVAL, as it does where the kernel
/// (or qemu-user) refuses seccomp filters.
void expect_confined(const std::function<int()>& confine, const std::vector<Confined_Call>& calls)
{
    // These two exit statuses let the parent tell "confine was refused" and "confine failed" apart
    // from the errno values the cases expect.
    constexpr int refused = 254;
    constexpr int failed = 255;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The kernel lets an unprivileged process install a seccomp filter only once
            // no_new_privs is set.
            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
            const int confined = confine();
            if (confined != 0) {
                _exit(confined == EINVAL ? refused : failed);
            }
            // errno is cleared first, so that any errno the child sees comes from the call alone.
            errno = 0;
            // The exit status carries the call's errno, or 0 on success, so the parent compares it
            // with c.error. _exit skips the exit handlers the child inherited from the test
            // process through fork.
            _exit(c.call() < 0 ? errno : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == refused) {
            // GTEST_SKIP returns from this helper, so the calls after this one are not made.
            GTEST_SKIP() << "the kernel (or qemu-user) refuses seccomp filters";
        }
        EXPECT_EQ(WEXITSTATUS(status), c.error);
    }
}

TEST(Seccomp_Filter, DecidesEachCallByTheTestsOfItsRowOnAnyArgumentInOrder)
{
    using seccomp::Action;
    // Each row gives a system call, its argument tests as (argument index, value, action), and the
    // action to take when no test holds. A denied call fails with EPERM. Calls that have no row
    // are allowed.
    const std::vector<seccomp::Rule> rules = {
        {SYS_fcntl, {{1, F_GETFL, Action::deny}, {0, 0, Action::deny}}, Action::allow},
        {SYS_getppid, {}, Action::deny},
        {SYS_dup, {{0, 2, Action::allow}}, Action::deny},
    };
    expect_confined([&rules] { return seccomp::install(rules); },
                    {
                        {"a test of the second argument that holds",
                         [] { return syscall(SYS_fcntl, 1, F_GETFL); }, EPERM},
                        {"no test that holds", [] { return syscall(SYS_fcntl, 1, F_GETFD); }, 0},
                        {"a later test, of the first argument",
                         [] { return syscall(SYS_fcntl, 0, F_GETFD); }, EPERM},
                        {"only the low word, which the kernel reads", // fd 0 with a high word set
                         [] { return syscall(SYS_fcntl, 1L << 32, F_GETFD); }, EPERM},
                        {"a row without tests", [] { return syscall(SYS_getppid); }, EPERM},
                        {"a test that allows", [] { return syscall(SYS_dup, 2); }, 0},
                        {"otherwise", [] { return syscall(SYS_dup, 1); }, EPERM},
                        {"a call without a row", [] { return syscall(SYS_getpid); }, 0},
                    });
}

TEST(Seccomp_Filter, RefusesWhatOneProgramCannotHold)
{
    using seccomp::Action;
    // Arguments are numbered 0 to 5, so index 6 is refused.
    EXPECT_THROW(seccomp::compile({{SYS_getpid, {{6, 0, Action::deny}}, Action::allow}}),
                 std::invalid_argument); // there are six arguments
    // Three hundred tests in one row are too many for a single program, while two hundred fit. The
    // bound lies somewhere between the two.
    std::vector<seccomp::Argument_Test> many(300, {0, 1, Action::deny});
    EXPECT_THROW(seccomp::compile({{SYS_getpid, many, Action::allow}}), std::length_error);
    many.resize(200);
    EXPECT_NO_THROW(seccomp::compile({{SYS_getpid, many, Action::allow}}));
}

TEST(Landlock, ReadsTheSystemAndItsGrantsWritesOnlyWhereGrantedAndSignalsNoOutsider)
{
    int why = 0;
    // abi() returns 0 where Landlock is missing and leaves the reason in `why`.
    const int abi = contain::landlock::abi(why);
    if (abi == 0) {
        GTEST_SKIP() << "the kernel (or qemu-user) has no Landlock: " << std::strerror(why);
    }
    char pattern[] = "/tmp/landlock_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    // An ASSERT inside this lambda that returns void ends only the lambda, not the test.
    const auto make = [](const std::string& path, mode_t mode) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
        ASSERT_GE(fd, 0) << path;
        close(fd);
    };
    ASSERT_EQ(mkdir((base + "/granted").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/writable").c_str(), 0755), 0);
    make(base + "/library.so", 0644);
    make(base + "/key", 0600);
    make(base + "/granted/file", 0644);
    // The first list is granted for reading and the second for writing. "/not-there" does not
    // exist. confine must still succeed, because any error other than EINVAL makes the child exit
    // with the failed status and fails the case.
    const contain::landlock::Grants grants{
        {base + "/library.so", base + "/granted", base + "/not-there"}, {base + "/writable"}};
    // The returned call gives -1 with open's errno on failure. On success it closes the descriptor
    // and gives 0.
    const auto opens = [](const std::string& path, int flags) {
        return [path, flags] {
            const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
            return fd < 0 ? -1L : (close(fd), 0L);
        };
    };
    // A case refused only from a later version passes where the kernel has
    // an earlier one.
    const auto from = [abi](int version, int error) { return abi >= version ? error : 0; };
    expect_confined(
        [&] { return contain::landlock::confine(abi, grants, false); },
        {
            {"the system's folders are read", opens("/usr", O_RDONLY | O_DIRECTORY), 0},
            {"a granted file is read", opens(base + "/library.so", O_RDONLY), 0},
            {"and never written", opens(base + "/library.so", O_WRONLY), EACCES},
            {"a file beside it is not read", opens(base + "/key", O_RDONLY), EACCES},
            {"nor its folder listed", opens(base, O_RDONLY | O_DIRECTORY), EACCES},
            {"a granted folder is read beneath", opens(base + "/granted/file", O_RDONLY), 0},
            {"a writable folder takes a new file",
             opens(base + "/writable/new", O_WRONLY | O_CREAT), 0},
            {"no other folder does", opens(base + "/new", O_WRONLY | O_CREAT), EACCES},
            {"nor /tmp", opens(base + "/../landlock_test_planted", O_WRONLY | O_CREAT), EACCES},
            {"/dev/null is written, truncated", opens("/dev/null", O_WRONLY | O_TRUNC), 0},
            {"no other device is", opens("/dev/tty", O_RDWR), EACCES},
            {"no process outside is signalled", [] { return kill(getppid(), 0) == 0 ? 0L : -1L; },
             from(6, EPERM)},
        });
    // After the children have run, the parent sees the file made in the writable folder. The one
    // refused in base must not exist.
    EXPECT_NE(access((base + "/writable/new").c_str(), F_OK), -1);
    EXPECT_NE(access((base + "/new").c_str(), F_OK), 0);
    // Files are removed before the folders that hold them. The empty name comes last and removes
    // base itself.
    for (const char* name :
         {"/writable/new", "/writable", "/granted/file", "/granted", "/library.so", "/key", ""}) {
        remove((base + name).c_str());
    }
}

TEST(Loader_Filter, RefusesWhatTheJobKeepsOutsideFilesAndKeepsTheLibrarysOwnPairs)
{
    // Each call runs in its own child under confine_to_itself. Creating a socket is refused for
    // every family, yet socketpair still succeeds. Keyrings, System V IPC and POSIX queues are
    // refused, and pipes are left alone.
    expect_confined(
        contain::confine_to_itself,
        {
            {"a socket of any family", [] { return socket(AF_UNIX, SOCK_STREAM, 0); }, EPERM},
            {"an IP socket", [] { return socket(AF_INET, SOCK_DGRAM, 0); }, EPERM},
            {"a connected pair stays",
             [] {
                 int pair[2] = {-1, -1};
                 return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
             },
             0},
            {"the session keyring", [] { return syscall(SYS_keyctl, 0, -3, 0); }, EPERM},
            {"a key added", [] { return syscall(SYS_add_key, "user", "k", "v", 1, -3); }, EPERM},
            {"System V shared memory", [] { return syscall(SYS_shmget, 0, 4096, 0600); }, EPERM},
            {"another's segment by its id", [] { return syscall(SYS_shmat, 0, nullptr, 0); },
             EPERM},
            {"a System V queue", [] { return syscall(SYS_msgget, 0, 0600); }, EPERM},
            {"a POSIX queue", [] { return syscall(SYS_mq_open, "q", O_RDONLY, 0, nullptr); },
             EPERM},
            {"a pipe stays",
             [] {
                 int ends[2] = {-1, -1};
                 return pipe2(ends, O_CLOEXEC);
             },
             0},
        });
}

/// Runs `work` alone and returns how it ended.
Child_Outcome run(const Work& work, double timeout = 10, std::size_t output_limit = 4096)
{
    // The timeout is in seconds and output_limit is in bytes of captured output. The third limit
    // is left empty.
    return run_in_child(work, Limits{timeout, output_limit, {}});
}

TEST(Run_In_Child, TellsHowTheChildEnded)
{
    // The last step reported before the report is kept alongside it.
    const auto reported = run([](const Channel& channel) {
        channel.step(Call::probe_instances);
        channel.report(R"({"answer": 42})");
    });
    EXPECT_EQ(reported.end, End::reported);
    EXPECT_EQ(reported.report["answer"], 42);
    EXPECT_EQ(reported.step, Calls(Call::probe_instances));

    // A step taken before the child exits on its own is named in the ending.
    const auto exited = run([](const Channel& channel) {
        channel.step(Call::logon);
        _exit(7);
    });
    EXPECT_EQ(exited.end, End::no_report);
    EXPECT_EQ(exited.status, 7);
    EXPECT_EQ(exited.ending(), "the library ended the process with exit status 7 during logon");

    const auto crashed = run([](const Channel&) { std::raise(SIGSEGV); });
    EXPECT_EQ(crashed.end, End::signalled);
    EXPECT_EQ(crashed.ending(), "the library crashed with SIGSEGV");

    const auto start = std::chrono::steady_clock::now();
    // The child pauses for ever, so only the 0.2 s timeout can end it. The two-second bound checks
    // that the child is killed on time rather than waited for.
    const auto hung = run([](const Channel&) { pause(); }, 0.2);
    EXPECT_EQ(hung.end, End::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    const auto chatty = run(
        [](const Channel& channel) {
            for (int i = 0; i < 1000; ++i) {
                // This prints 10000 bytes. Only the first 100, the output limit, are kept, and
                // output_cut is set, while the report still arrives on its own pipe.
                std::printf("0123456789");
            }
            // The flush makes sure the printed bytes are written out before the report is sent.
            std::fflush(stdout);
            channel.report("{}");
        },
        10, 100);
    EXPECT_EQ(chatty.end, End::reported);
    std::string first_hundred;
    for (int i = 0; i < 10; ++i) {
        first_hundred += "0123456789";
    }
    EXPECT_EQ(chatty.output, first_hundred);
    EXPECT_TRUE(chatty.output_cut);

    const auto malformed = run([](const Channel& channel) { channel.report("{\"open"); });
    EXPECT_EQ(malformed.end, End::malformed);
    // rfind(prefix, 0) == 0 checks that the ending starts with the prefix.
    EXPECT_EQ(malformed.ending().rfind("the report from the child is malformed: ", 0), 0U);
}

TEST(Run_In_Child, BringsACrashsRecordsAndTakesAForgedOneForMalformed)
{
    const auto crashed = run([](const Channel& channel) {
        channel.step(Call::probe_instances);
        std::raise(SIGSEGV);
    });
    EXPECT_EQ(crashed.end, End::signalled);
    ASSERT_FALSE(crashed.crashes.empty());
    // The crash frame comes from the child itself as it takes the signal, and it marks the crash
    // as being on the work's thread.
    EXPECT_EQ(crashed.crashes.back().kind, crash::Kind::crash);
    EXPECT_EQ(crashed.crashes.back().signal, SIGSEGV);
    EXPECT_TRUE(crashed.crashes.back().work_thread);

    // The library writes on the report's pipe (descriptor 3) itself.
    const auto forged = run([](const Channel&) {
        const std::string lie = frame::encode(frame::Type::crash, "not a record");
        // The signal is raised only if the whole forged frame reached the pipe. The forged frame
        // must then turn the outcome into malformed and leave no crash records.
        if (write(3, lie.data(), lie.size()) == static_cast<ssize_t>(lie.size())) {
            std::raise(SIGSEGV);
        }
    });
    EXPECT_EQ(forged.end, End::malformed);
    EXPECT_EQ(forged.error.rfind("a crash record that is malformed: ", 0), 0U) << forged.error;
    EXPECT_TRUE(forged.crashes.empty());
}

TEST(Run_In_Child, TakesTheReportOfAProgramTheWorkRunsAfresh)
{
    // The work may hand itself to a program it starts afresh (the tool, in a
    // child mode), which reports through the same pipe: descriptor 3, once
    // the work lets the program inherit it.
    const auto reported = run([](const Channel&) {
        // Clearing FD_CLOEXEC lets the program started by exec inherit descriptor 3.
        fcntl(3, F_SETFD, 0);
        // The shell writes the header byte by byte, type 2 and length 2, and then the two-byte
        // body "{}".
        execl("/bin/sh", "sh", "-c", R"(printf '\002\0\0\0\002\0\0\0{}' >&3)", nullptr);
        // This is reached only if exec fails. 127 is the shell's status for a command that cannot
        // be run.
        _exit(127);
    });
    EXPECT_EQ(reported.end, End::reported) << reported.ending();
    EXPECT_EQ(reported.report, nlohmann::json::object());
}

// Six jobs of 100 ms each run with one worker and then with three. The jobs must start in the
// order submitted, and exactly `workers` of them must be running at the busiest moment.
TEST(Runner, RunsAtMostItsWorkersAtOnceInTheOrderSubmitted)
{
    for (const unsigned workers : {1U, 3U}) {
        SCOPED_TRACE(workers);
        Runner runner(workers);
        std::vector<Runner::Id> started;
        std::vector<Runner::Id> finished;
        std::size_t running = 0;
        std::size_t most = 0;
        // The start callback raises the count of running jobs and the finish callback lowers it,
        // so `most` records the peak.
        runner.on_start([&](Runner::Id id) {
            started.push_back(id);
            most = std::max(most, ++running);
        });
        std::vector<Runner::Id> ids;
        ids.reserve(6);
        for (int i = 0; i < 6; ++i) {
            ids.push_back(runner.submit(
                [](const Channel& channel) {
                    usleep(100000);
                    channel.report("{}");
                },
                Limits{},
                [&](Runner::Id id, Child_Outcome&& outcome) {
                    EXPECT_EQ(outcome.end, End::reported);
                    finished.push_back(id);
                    --running;
                }));
        }
        // run() returns only after every job submitted has finished and had its callback called.
        runner.run();
        EXPECT_EQ(started, ids);
        EXPECT_EQ(finished.size(), ids.size());
        EXPECT_EQ(most, workers);
    }
}

// Ids count from 0 in the order of submission, so `ends` is indexed by id. With a single worker,
// the job to cancel is started first.
TEST(Runner, CancelEndsARunningJobAndSkipsAQueuedOne)
{
    Runner runner(1);
    std::vector<Runner::Id> started;
    std::vector<End> ends(3);
    const auto hang = [](const Channel&) { pause(); };
    const auto quick = [](const Channel& channel) { channel.report("{}"); };
    Runner::Id hanging = 0;
    Runner::Id queued = 0;
    // on_start first fires inside run(), when both ids have already been set. Cancelling the
    // running job kills its child long before its 60 s timeout. Cancelling the queued job means it
    // never starts, though its callback is still called with End::cancelled.
    runner.on_start([&](Runner::Id id) {
        started.push_back(id);
        if (id == hanging) {
            runner.cancel(hanging);
            runner.cancel(queued);
        }
    });
    const auto record = [&](Runner::Id id, Child_Outcome&& outcome) { ends[id] = outcome.end; };
    hanging = runner.submit(hang, Limits{60, 4096, {}}, record);
    queued = runner.submit(quick, Limits{}, record);
    // A callback may submit more work.
    runner.submit(quick, Limits{}, [&](Runner::Id id, Child_Outcome&& outcome) {
        record(id, std::move(outcome));
        ends.push_back(End::not_started);
        runner.submit(quick, Limits{},
                      [&](Runner::Id, Child_Outcome&& last) { ends.back() = last.end; });
    });
    const auto start = std::chrono::steady_clock::now();
    runner.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(ends,
              (std::vector<End>{End::cancelled, End::cancelled, End::reported, End::reported}));
    // Id 1 is missing here because it was cancelled before it started.
    EXPECT_EQ(started, (std::vector<Runner::Id>{0, 2, 3}));
}

} // namespace
