/*
 * Runs model downloads against a local HTTP server inside a temporary folder, and checks the files
 * left behind, the progress calls, the requests sent and the error texts. A test points the
 * base-address environment variable at its server, prepares the partial file if it wants one, and
 * calls download(). The server's handler decides the answer and can also change files while the
 * request is under way. Progress calls pile up in the fixture until they are cleared, and the
 * environment variable is shared by the whole process, so both must be reset between cases. The
 * last tests cover verification, the shared client and URL building on their own.
 */
#include "core/download/model_download.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/log.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/log_capture.h"

namespace sonvar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestHttpServer;

// The messages below are compared in full, so a change of wording in the downloader has to be
// repeated here. They also differ in what stays on disk: after kCut and kNoConnection the partial
// file is kept for resuming, after kCorrupt it is gone.
constexpr std::string_view kFile = "ggml-test.bin";
constexpr std::string_view kCut = "se cortó la conexión durante la descarga; reintentá — se reanuda de donde quedó";
constexpr std::string_view kCorrupt = "la descarga llegó corrupta (SHA-256 no coincide); probá de nuevo";
constexpr std::string_view kNoConnection = "no se pudo conectar para descargar el modelo; revisá tu conexión";

// A given seed yields the same bytes on every run, and different seeds give contents that serve as
// stale or foreign data.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(engine() & 0xFFu);
    return s;
}

// Computes the digest in one call, apart from the downloader's piecewise hashing, and returns 64
// lower-case hex digits.
std::string sha256_of(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md.data(), &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", md.at(i));
    return hex;
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The size is taken first and throws if the file does not exist, so a missing file shows up as an
// exception and not as empty content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string out(static_cast<std::size_t>(fs::file_size(path)), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

// Replaces existing content. The parent folder must already exist, as opening a stream does not
// create it.
void write_file(const fs::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Arguments of one progress call. Equality lets whole calls be compared, and the stream operator
// makes a failed comparison print both numbers.
struct Progress {
    std::uint64_t downloaded;
    std::uint64_t total;
    friend bool operator==(const Progress&, const Progress&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Progress& p) {
        return os << "(" << p.downloaded << ", " << p.total << ")";
    }
};

using test::LogCapture;

// Gives each test its own root folder. Helpers work on the same two paths, the final file and its
// ".part" neighbour, so a test can set up a state, download, and inspect the result.
class ModelDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so it needs a writable string, and the
        // name it leaves there becomes the root. The models folder is only named here, not
        // created, so that a download has to create it.
        std::string tmpl = (fs::temp_directory_path() / "sonvar-download-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        models_ = root_ / "data" / "models";
    }
    void TearDown() override {
        ::unsetenv(MODEL_BASE_URL_ENV);
        // With an error code, a failed clean-up does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Must be called again for every new server, because the address it stores belongs to one
    // server instance.
    void use_server(const TestHttpServer& server) { ::setenv(MODEL_BASE_URL_ENV, server.url("/m/").c_str(), 1); }

    // The size in MB matters only where the server announces no length; other tests pass a rough
    // value or leave the default.
    CoreResult<fs::path> download(std::string_view digest, std::uint32_t size_mb = 1) {
        return download_model_file(models_, kFile, digest, size_mb, [this](std::uint64_t d, std::uint64_t t) {
            calls_.push_back({d, t});
        });
    }

    [[nodiscard]] fs::path final_path() const { return models_ / kFile; }
    [[nodiscard]] fs::path partial_path() const { return models_ / fmt::format("{}.part", kFile); }
    // Creates the models folder first, since write_file cannot.
    void put_partial(std::string_view bytes) {
        fs::create_directories(models_);
        write_file(partial_path(), bytes);
    }
    // A clean slate for the next case of a table: no data folder, no progress calls.
    void start_case(const std::optional<std::string>& partial = std::nullopt) {
        fs::remove_all(root_ / "data");
        calls_.clear();
        if (partial) put_partial(*partial);
    }

    fs::path root_;
    fs::path models_;
    std::vector<Progress> calls_;
};

// On success it returns a marked text with the path, so an unexpected success fails the comparison
// readably instead of reading an error that does not exist. It also checks the error kind for
// every failure passed through it.
std::string error_message(const CoreResult<fs::path>& result) {
    if (result) return "(success: " + result->string() + ")";
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Model);
    return result.error().message();
}

TEST_F(ModelDownload, AnExistingFinalFileIsReturnedAtOnceWithoutTraffic) {
    // Any request would be answered with 500, so a needless one would show both in the result and
    // in the request count.
    TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Response{.status = 500}; });
    use_server(server);
    const std::vector<std::function<void(const fs::path&)>> finals = {
        [](const fs::path& p) { write_file(p, ""); },                   // empty, digest not examined
        [](const fs::path& p) { fs::create_directory(p); },             // any kind of file
        [](const fs::path& p) { fs::create_symlink("/dev/null", p); },  // followed
    };
    for (std::size_t i = 0; i < finals.size(); ++i) {
        SCOPED_TRACE(i);
        start_case();
        fs::create_directories(models_);
        finals[i](final_path());
        // The digest is wrong on purpose: success here shows that an existing final file is not
        // hashed.
        const auto result = download(sha256_of("something else"));
        ASSERT_TRUE(result.has_value()) << error_message(result);
        EXPECT_EQ(*result, final_path());
        EXPECT_TRUE(calls_.empty());
    }
    EXPECT_EQ(server.request_count(), 0u);

    // A dangling link is not a final file.
    start_case();
    fs::create_directories(models_);
    // The link exists but its target does not. A check that follows links finds nothing, so the
    // request goes out and the 500 comes back.
    fs::create_symlink(root_ / "nowhere", final_path());
    EXPECT_THAT(error_message(download("x")), StartsWith("descarga rechazada por el servidor: HTTP 500"));
}

TEST_F(ModelDownload, FreshDownloadCreatesTheFolderReportsEveryFourMebibytesAndInstalls) {
    const std::string content = random_bytes(10'485'760, 1);
    TestHttpServer server([&](const TestHttpServer::Request& r) { return TestHttpServer::serve_range(r, content); });
    use_server(server);

    const auto result = download(sha256_of(content), 10);
    ASSERT_TRUE(result.has_value()) << error_message(result);
    EXPECT_EQ(*result, final_path());
    EXPECT_TRUE(read_file(final_path()) == content);
    EXPECT_FALSE(fs::exists(partial_path()));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/m/ggml-test.bin");
    for (const auto& [name, value] : requests[0].headers) {
        // Any header outside this set fails the test, including a Range header on a fresh
        // download.
        EXPECT_THAT((std::set<std::string>{"Host", "Accept"}), ::testing::Contains(name)) << name << ": " << value;
    }

    // First, one call per further 4 MiB written (two), last.
    const std::uint64_t total = content.size();
    ASSERT_EQ(calls_.size(), 4u) << ::testing::PrintToString(calls_);
    EXPECT_EQ(calls_.front(), (Progress{0, total}));
    EXPECT_EQ(calls_.back(), (Progress{total, total}));
    // Progress is counted in whole pieces, so a step may pass 4 MiB by less than 262,144 bytes.
    // With 10 MiB the middle calls come just after 4 and 8 MiB; the final step is shorter and is
    // not checked here.
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(calls_[i].total, total);
        EXPECT_GE(calls_[i].downloaded - calls_[i - 1].downloaded, 4'194'304u);
        EXPECT_LT(calls_[i].downloaded - calls_[i - 1].downloaded, 4'194'304u + 262'144u);
    }
}

TEST_F(ModelDownload, PartialFilesAreResumedOrRestartedByTheServersAnswer) {
    const std::string content = random_bytes(10'000, 2);
    // One row pairs what is on disk with how the server answers, and names the Range header and
    // first progress call that must follow.
    struct Case {
        const char* name;
        std::optional<std::string> partial;
        bool server_honours_range;
        std::optional<std::string> range_sent;
        Progress first;
    };
    // In the 206 row the first call already counts the 1000 bytes on disk, and the total is the
    // whole file, not the 9000 bytes still to come. In the 200 row the stale bytes come from
    // another seed, so keeping any of them would spoil the digest.
    const Case cases[] = {
        {"no partial file", std::nullopt, true, std::nullopt, {0, 10'000}},
        {"empty partial file", "", true, std::nullopt, {0, 10'000}},
        {"1000 good bytes, 206 appends", content.substr(0, 1000), true, "bytes=1000-", {1000, 10'000}},
        {"1000 stale bytes, 200 restarts", random_bytes(1000, 99), false, "bytes=1000-", {0, 10'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_case(c.partial);
        TestHttpServer server([&](const TestHttpServer::Request& r) {
            return c.server_honours_range ? TestHttpServer::serve_range(r, content)
                                          : TestHttpServer::Response{.status = 200, .body = content};
        });
        use_server(server);

        const auto result = download(sha256_of(content));
        ASSERT_TRUE(result.has_value()) << error_message(result);
        EXPECT_TRUE(read_file(final_path()) == content);
        EXPECT_FALSE(fs::exists(partial_path()));
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.requests()[0].header("Range"), c.range_sent);
        // 10,000 bytes stay far below the 4 MiB step, so there is no call between the first and
        // the last.
        EXPECT_THAT(calls_, ElementsAre(c.first, (Progress{10'000, 10'000})));
    }
}

TEST_F(ModelDownload, A416VerifiesThePartialFileAsItIs) {
    const std::string content = random_bytes(5000, 3);
    struct Case {
        const char* name;
        std::string partial;
        std::string expected_digest;
        bool installed;
    };
    // A partial file of 5000 bytes asks for "bytes=5000-", which starts at the end of the content
    // and cannot be satisfied. The 416 alone does not prove the file is complete: the third row is
    // 4 bytes too long and gets the same answer, so the digest has to decide.
    const Case cases[] = {
        {"complete, digest in upper case", content, upper(sha256_of(content)), true},
        {"complete but another digest expected", content, sha256_of("other"), false},
        {"longer leftover of another version", content + "tail", sha256_of(content), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_case(c.partial);
        TestHttpServer server([&](const TestHttpServer::Request& r) { return TestHttpServer::serve_range(r, content); });
        use_server(server);

        const auto result = download(c.expected_digest);
        EXPECT_EQ(server.requests().at(0).header("Range"), fmt::format("bytes={}-", c.partial.size()));
        // No body arrives after a 416, so progress is never reported, even when the file is
        // installed.
        EXPECT_TRUE(calls_.empty());
        if (c.installed) {
            ASSERT_TRUE(result.has_value()) << error_message(result);
            EXPECT_TRUE(read_file(final_path()) == content);
        } else {
            EXPECT_EQ(error_message(result), kCorrupt);
            EXPECT_FALSE(fs::exists(final_path()));
        }
        // The partial file goes in both outcomes: renamed on a match, deleted on a mismatch.
        EXPECT_FALSE(fs::exists(partial_path()));
    }
}

TEST_F(ModelDownload, UnusableStatusesAreRefusedWithTheirReasonPhrase) {
    const std::string content = random_bytes(3000, 4);
    struct Case {
        std::optional<std::string> partial;
        TestHttpServer::Response response;
        const char* message;
    };
    // A 206 or 416 makes sense only as the answer to a Range request. With no partial file, or an
    // empty one, none was sent, so both are refused like a 404. The 299 row shows that being in
    // the success class is not enough.
    const Case cases[] = {
        {std::nullopt, {.status = 404, .body = "missing"}, "descarga rechazada por el servidor: HTTP 404 Not Found"},
        {std::nullopt, {.status = 206, .body = content}, "descarga rechazada por el servidor: HTTP 206 Partial Content"},
        {std::nullopt, {.status = 416}, "descarga rechazada por el servidor: HTTP 416 Range Not Satisfiable"},
        {"", {.status = 206, .body = content}, "descarga rechazada por el servidor: HTTP 206 Partial Content"},
        {content.substr(0, 1000), {.status = 503}, "descarga rechazada por el servidor: HTTP 503 Service Unavailable"},
        {content.substr(0, 1000),
         {.status = 299, .body = content},
         "descarga rechazada por el servidor: HTTP 299 <unknown status code>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        start_case(c.partial);
        TestHttpServer server([&](const TestHttpServer::Request&) { return c.response; });
        use_server(server);
        const LogCapture log;

        EXPECT_EQ(error_message(download(sha256_of(content))), c.message);
        EXPECT_TRUE(calls_.empty());
        // A refusal is reported to the caller but not logged, unlike failures of the connection.
        EXPECT_EQ(log.text(), "");
        EXPECT_FALSE(fs::exists(final_path()));
        // A refusal says nothing about the bytes already on disk, so they stay for a later
        // attempt.
        if (c.partial) {
            EXPECT_TRUE(read_file(partial_path()) == *c.partial);
        } else {
            EXPECT_FALSE(fs::exists(partial_path()));
        }
    }
}

TEST_F(ModelDownload, InterruptedAtRandomOffsetsThenResumedToAVerifiedInstall) {
    const std::string content = random_bytes(3 * 1'048'576 + 123, 5);
    std::random_device seed_source;
    const auto seed = seed_source();
    // The seed and the cuts are printed when a check fails, so that a failing run can be repeated.
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 engine(seed);
    // The bounds give each of the three answers at least one byte to deliver: the first cut leaves
    // two or more bytes, and the second lies after it and before the end.
    const std::uint64_t first_cut = std::uniform_int_distribution<std::uint64_t>(1, content.size() - 2)(engine);
    const std::uint64_t second_cut = std::uniform_int_distribution<std::uint64_t>(first_cut + 1,
                                                                                  content.size() - 1)(engine);
    SCOPED_TRACE(fmt::format("cuts at {} and {}", first_cut, second_cut));

    // Atomic because the handler runs while download() keeps the test's own thread waiting.
    std::atomic<int> answered{0};
    TestHttpServer server([&](const TestHttpServer::Request& r) {
        auto response = TestHttpServer::serve_range(r, content);
        switch (answered++) {
            case 0: response.cut_after = first_cut; break;
            // The cut counts bytes of this answer's body, which starts at first_cut. With cuts at
            // 1,000,000 and 1,500,000, the second answer stops after 500,000 bytes.
            case 1: response.cut_after = second_cut - first_cut; break;
            default: break;
        }
        return response;
    });
    use_server(server);
    const std::string digest = sha256_of(content);
    const std::uint64_t total = content.size();

    {
        const LogCapture log;
        EXPECT_EQ(error_message(download(digest)), kCut);
        EXPECT_THAT(log.text(), HasSubstr("ERROR sonvar_voice_core::download: descarga de modelo (lectura): "));
        // Bytes received before the break must have reached the file, as the next attempt takes
        // its offset from the file's length.
        EXPECT_TRUE(read_file(partial_path()) == content.substr(0, first_cut));
        EXPECT_EQ(calls_.front(), (Progress{0, total}));
    }
    // Cleared so that front() below belongs to the second attempt.
    calls_.clear();
    EXPECT_EQ(error_message(download(digest)), kCut);
    EXPECT_TRUE(read_file(partial_path()) == content.substr(0, second_cut));
    EXPECT_EQ(calls_.front(), (Progress{first_cut, total}));
    EXPECT_FALSE(fs::exists(final_path()));

    calls_.clear();
    const auto result = download(digest);
    ASSERT_TRUE(result.has_value()) << error_message(result);
    EXPECT_TRUE(read_file(final_path()) == content);
    EXPECT_FALSE(fs::exists(partial_path()));
    EXPECT_EQ(calls_.front(), (Progress{second_cut, total}));
    EXPECT_EQ(calls_.back(), (Progress{total, total}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Together the three headers show that no byte is fetched twice: each later request starts
    // exactly where the previous one was cut.
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    EXPECT_EQ(requests[1].header("Range"), fmt::format("bytes={}-", first_cut));
    EXPECT_EQ(requests[2].header("Range"), fmt::format("bytes={}-", second_cut));
}

TEST_F(ModelDownload, AResumedDownloadHashesTheBytesOnDiskAndTheRestToTheFreshDigest) {
    // Cut points around the piece size of the body, the read size of the bytes on disk, and
    // what the writer and the hasher can hold queued.
    const std::string content = random_bytes(3 * 1'048'576 + 123, 9);
    const std::string digest = sha256_of(content);
    // The two outer values leave one byte on disk or one byte to fetch. The values around 262,144
    // and the one just above 2,097,152 catch errors of a single byte where pieces meet.
    const std::uint64_t cuts[] = {1, 262'143, 262'144, 262'145, 1'048'576, 2'097'152, 2'097'153, content.size() - 1};
    for (const std::uint64_t cut : cuts) {
        SCOPED_TRACE(fmt::format("resumed at {}", cut));
        start_case(content.substr(0, cut));
        TestHttpServer server([&](const TestHttpServer::Request& r) { return TestHttpServer::serve_range(r, content); });
        use_server(server);

        const auto result = download(digest, 4);
        ASSERT_TRUE(result.has_value()) << error_message(result);
        EXPECT_TRUE(read_file(final_path()) == content);
        EXPECT_EQ(server.requests().at(0).header("Range"), fmt::format("bytes={}-", cut));
        EXPECT_EQ(calls_.front(), (Progress{cut, content.size()}));
        EXPECT_EQ(calls_.back(), (Progress{content.size(), content.size()}));
    }

    // One stale byte among those already on disk, far from the resumed tail, spoils the digest.
    std::string stale = content.substr(0, 1'500'000);
    // Flipping one bit always changes the byte but not the length, so the request and the 206 go
    // as usual and nothing but the digest can reveal it. Hashing just the downloaded tail, or
    // trusting the file's length, would miss it.
    stale[1000] = static_cast<char>(stale[1000] ^ 0x01);
    start_case(stale);
    TestHttpServer server([&](const TestHttpServer::Request& r) { return TestHttpServer::serve_range(r, content); });
    use_server(server);
    EXPECT_EQ(error_message(download(digest, 4)), kCorrupt);
    EXPECT_FALSE(fs::exists(partial_path()));
    EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(ModelDownload, APartialFileThatGrowsWhileTheRequestIsOnItsWayIsJudgedAsItIsWhenTheAnswerComes) {
    // The bytes on disk are hashed while the request travels. Whatever that hashing saw, the
    // outcome is that of the file as it stands when the answer arrives: complete and installed
    // after a 416; longer than the resume offset after a 206, so the appended result is corrupt.
    const std::string content = random_bytes(3 * 1'048'576 + 77, 11);
    struct Case {
        const char* name;
        std::uint64_t partial;
        int status;
        std::optional<std::string_view> message;  // none: installed
    };
    // In the first row the handler adds the missing tail, so the file is whole when the 416
    // arrives. In the second it adds 300,000 bytes to 1,000,000, and the 206 then appends
    // everything from offset 1,000,000, which leaves those 300,000 bytes in the file twice.
    const Case cases[] = {
        {"grows to the whole file, 416", 2'500'000, 416, std::nullopt},
        {"grows by a piece, 206", 1'000'000, 206, kCorrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_case(content.substr(0, c.partial));
        TestHttpServer server([&](const TestHttpServer::Request& r) {
            // The stream is a temporary, so it is closed at the end of this statement and its
            // bytes are in the file before the answer is returned.
            std::ofstream(partial_path(), std::ios::binary | std::ios::app)
                << (c.status == 416 ? content.substr(c.partial) : content.substr(c.partial, 300'000));
            if (c.status == 416) return TestHttpServer::Response{.status = 416};
            return TestHttpServer::serve_range(r, content);
        });
        use_server(server);

        const auto result = download(sha256_of(content), 4);
        if (c.message) {
            EXPECT_EQ(error_message(result), *c.message);
            EXPECT_FALSE(fs::exists(partial_path()));
        } else {
            ASSERT_TRUE(result.has_value()) << error_message(result);
            EXPECT_TRUE(read_file(final_path()) == content);
        }
    }
}

TEST_F(ModelDownload, ADiskThatFillsUpMidwayKeepsWhatWasWrittenAndTheProgressUpToIt) {
    // The file-size limit makes the write that crosses it short and the next one fail, as a full
    // disk would; the signal it raises is ignored so the write reports EFBIG instead.
    const std::string content = random_bytes(10 * 1'048'576, 10);
    // Just short of the second progress call: that call must not come, as its bytes never arrive.
    const std::uint64_t limit = 8 * 1'048'576 - 100;
    TestHttpServer server([&](const TestHttpServer::Request& r) { return TestHttpServer::serve_range(r, content); });
    use_server(server);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Lowers the soft limit alone. The hard limit stays, which allows the old value to be set
    // again without privileges.
    limited.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked later: the limit and the signal setting apply to the whole
    // process, so both are restored before an assertion can leave the test.
    const auto result = download(sha256_of(content), 10);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(error_message(result), "no se pudo escribir a disco: File too large");
    // The short write counts too: the file holds exactly the bytes up to the limit, not just whole
    // pieces.
    EXPECT_TRUE(read_file(partial_path()) == content.substr(0, limit));
    EXPECT_FALSE(fs::exists(final_path()));
    // The first call and the one after 4 MiB had reached the file; no other.
    ASSERT_EQ(calls_.size(), 2u) << ::testing::PrintToString(calls_);
    EXPECT_EQ(calls_[0], (Progress{0, content.size()}));
    EXPECT_GE(calls_[1].downloaded, 4'194'304u);
    EXPECT_LT(calls_[1].downloaded, 4'194'304u + 262'144u);

    // The next attempt resumes from what is on disk.
    calls_.clear();
    const auto resumed = download(sha256_of(content), 10);
    ASSERT_TRUE(resumed.has_value()) << error_message(resumed);
    // Index 1 is the second request. It asks from 8,388,508, the length the failed attempt left on
    // disk.
    EXPECT_EQ(server.requests().at(1).header("Range"), fmt::format("bytes={}-", limit));
    EXPECT_TRUE(read_file(final_path()) == content);
}

TEST_F(ModelDownload, ACorruptBodyIsDeletedAndTheNextAttemptStartsOver) {
    const std::string content = random_bytes(700'000, 6);
    std::atomic<int> answered{0};
    TestHttpServer server([&](const TestHttpServer::Request& r) {
        auto response = TestHttpServer::serve_range(r, content);
        // Changes one bit of the first answer only. The length stays 700,000, so the transfer
        // looks complete and the fault is found by the digest.
        if (answered++ == 0) response.body[123'456] = static_cast<char>(response.body[123'456] ^ 0x01);
        return response;
    });
    use_server(server);

    EXPECT_EQ(error_message(download(sha256_of(content))), kCorrupt);
    EXPECT_FALSE(fs::exists(partial_path()));
    EXPECT_FALSE(fs::exists(final_path()));

    const auto result = download(sha256_of(content));
    ASSERT_TRUE(result.has_value()) << error_message(result);
    EXPECT_TRUE(read_file(final_path()) == content);
    // The corrupt file was deleted, so there is nothing to resume. Had it been kept, its full
    // length would be requested and the same mismatch would come back on every attempt.
    EXPECT_EQ(server.requests().at(1).header("Range"), std::nullopt);
}

TEST_F(ModelDownload, WithoutAnnouncedLengthTheTotalIsEstimatedFromTheCatalogueSize) {
    const std::string content = random_bytes(1'048'576, 7);
    struct Case {
        const char* name;
        std::uint32_t size_mb;
        std::optional<std::string> partial;
        Progress first;
        Progress last;
    };
    // The estimate is size_mb * 1,048,576, so 574 gives 601,882,624, and it stands for the whole
    // file even when resuming. It is raised to the bytes on disk if it is smaller: 0 becomes 1000
    // in the last row. It is not raised again later, so that row ends at 1,048,576 of 1000 and a
    // display must cope with more than 100%.
    const Case cases[] = {
        {"574 MB entry", 574, std::nullopt, {0, 601'882'624}, {1'048'576, 601'882'624}},
        {"resumed", 1, content.substr(0, 1000), {1000, 1'048'576}, {1'048'576, 1'048'576}},
        {"already past the estimate", 0, content.substr(0, 1000), {1000, 1000}, {1'048'576, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_case(c.partial);
        TestHttpServer server([&](const TestHttpServer::Request& r) {
            auto response = TestHttpServer::serve_range(r, content);
            // Without this header the downloader has no announced length and must fall back on the
            // estimate.
            response.send_content_length = false;
            return response;
        });
        use_server(server);

        const auto result = download(sha256_of(content), c.size_mb);
        ASSERT_TRUE(result.has_value()) << error_message(result);
        ASSERT_FALSE(calls_.empty());
        EXPECT_EQ(calls_.front(), c.first);
        EXPECT_EQ(calls_.back(), c.last);
    }
}

TEST_F(ModelDownload, RequestsThatCannotBeSentLeaveThePartialFileAndAreLogged) {
    std::uint16_t closed_port = 0;
    {
        // The server exists just to obtain a port. It is gone when the block ends, which leaves an
        // address where nobody answers.
        TestHttpServer gone([](const TestHttpServer::Request&) { return TestHttpServer::Response{}; });
        closed_port = gone.port();
    }
    const std::string bases[] = {
        fmt::format("http://127.0.0.1:{}/m/", closed_port),
        "http://[::1/m/",  // does not parse
    };
    for (const auto& base : bases) {
        SCOPED_TRACE(base);
        start_case("12345");
        ::setenv(MODEL_BASE_URL_ENV, base.c_str(), 1);
        const LogCapture log;
        // A refused connection and an address that does not parse give the user the same text. The
        // digest "x" is never compared, as no body arrives.
        EXPECT_EQ(error_message(download("x")), kNoConnection);
        EXPECT_THAT(log.text(), HasSubstr("ERROR sonvar_voice_core::download: descarga de modelo (red): "));
        EXPECT_EQ(read_file(partial_path()), "12345");
        EXPECT_TRUE(calls_.empty());
    }
}

TEST_F(ModelDownload, LocalFileFailuresAreReportedWithTheSystemsText) {
    const std::string content = random_bytes(2000, 8);
    // prepare runs on the clean slate before the server starts, answer is the server's handler,
    // and check_after looks at what the failure left on disk.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<TestHttpServer::Response(const TestHttpServer::Request&)> answer;
        std::string message;
        std::function<void()> check_after;
    };
    auto serve = [&](const TestHttpServer::Request& r) { return TestHttpServer::serve_range(r, content); };
    const Case cases[] = {
        {"models folder under a regular file",
         [&] {
             // A regular file takes the place of the models folder, so creating the folder fails
             // before anything is downloaded.
             fs::create_directories(root_ / "data");
             write_file(root_ / "data" / "models", "");
         },
         serve, "no se pudo crear el directorio de modelos: Not a directory", [] {}},
        {"partial file cannot be created", [&] { fs::create_directories(partial_path()); },
         [&](const TestHttpServer::Request&) { return TestHttpServer::Response{.status = 200, .body = content}; },
         "no se pudo crear el archivo: Is a directory", [&] { EXPECT_TRUE(fs::is_directory(partial_path())); }},
        {"partial file vanishes before a 206", [&] { put_partial(content.substr(0, 500)); },
         [&](const TestHttpServer::Request& r) {
             // Removed inside the handler, after the request with its offset has been sent.
             // Appending to a new empty file would lose the first 500 bytes, so a missing file
             // must be an error here and not be created again.
             fs::remove(partial_path());
             return serve(r);
         },
         "no se pudo reabrir la descarga: No such file or directory", [&] { EXPECT_FALSE(fs::exists(partial_path())); }},
        {"disk full",
         [&] {
             // Every write to /dev/full fails with "No space left on device", and the link passes
             // that on to the partial file.
             fs::create_directories(models_);
             fs::create_symlink("/dev/full", partial_path());
         },
         serve, "no se pudo escribir a disco: No space left on device",
         [&] { EXPECT_TRUE(fs::is_symlink(partial_path())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before prepare, since it deletes the data folder in which prepare works.
        start_case();
        c.prepare();
        TestHttpServer server(c.answer);
        use_server(server);
        EXPECT_EQ(error_message(download(sha256_of(content))), c.message);
        EXPECT_FALSE(fs::exists(final_path()));
        c.check_after();
    }
}

// Reuses the folder and path helpers but calls verify_and_install_model directly, with no server
// involved.
class VerifyAndInstall : public ModelDownload {};

TEST_F(VerifyAndInstall, DigestsMatchRegardlessOfCaseAndOnlyAtFullLength) {
    // Written out as text, so the expected value does not depend on sha256_of.
    const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct Case {
        std::string content;
        std::string expected;
        bool installed;
    };
    // The comparison ignores case but not length: one extra space, 63 of the 64 digits or an empty
    // digest are all mismatches. An empty expected digest therefore does not switch verification
    // off.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", true},
        {"abc", abc_digest, true},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
        {"abc", abc_digest + " ", false},
        {"abc", abc_digest.substr(0, 63), false},
        {"abc", "", false},
        {"abd", abc_digest, false},
    };
    fs::create_directories(models_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        write_file(partial_path(), c.content);
        // An older final file is present in every case. A match replaces it, and a mismatch must
        // leave it as it was. download() would have returned it without getting this far.
        write_file(final_path(), "old version, replaced");
        const auto result = verify_and_install_model(partial_path(), final_path(), c.expected);
        if (c.installed) {
            ASSERT_TRUE(result.has_value()) << error_message(result);
            EXPECT_EQ(*result, final_path());
            EXPECT_EQ(read_file(final_path()), c.content);
        } else {
            EXPECT_EQ(error_message(result), kCorrupt);
            EXPECT_EQ(read_file(final_path()), "old version, replaced");
        }
        // Either way the partial file is used up, which is why each case writes it anew.
        EXPECT_FALSE(fs::exists(partial_path()));
    }
}

TEST_F(VerifyAndInstall, FileFailuresKeepThePartialFile) {
    const std::string digest = sha256_of("model");
    fs::create_directories(models_);

    // The three failures follow the order of the work: opening the file, reading it, and moving it
    // into place. None of them says that the content is wrong, so nothing is deleted.
    EXPECT_EQ(error_message(verify_and_install_model(partial_path(), final_path(), digest)),
              "no se pudo leer para verificar: No such file or directory");

    // A directory can be opened but not read, so this gets past the first step and fails in the
    // second.
    fs::create_directory(partial_path());
    EXPECT_EQ(error_message(verify_and_install_model(partial_path(), final_path(), digest)),
              "no se pudo verificar el archivo: Is a directory");
    EXPECT_TRUE(fs::is_directory(partial_path()));
    // The directory has to go before a regular file can take the same path.
    fs::remove(partial_path());

    write_file(partial_path(), "model");
    // The digest is right this time, so verification passes and the move itself fails: a file
    // cannot be renamed over a directory.
    fs::create_directories(final_path() / "occupied");
    EXPECT_EQ(error_message(verify_and_install_model(partial_path(), final_path(), digest)),
              "no se pudo mover el modelo a su destino: Is a directory");
    // The verified bytes are still there, so another attempt does not need to download them again.
    EXPECT_EQ(read_file(partial_path()), "model");
}

TEST(DownloadHttpClient, ConcurrentFirstCallsShareOneClientWithTheDownloadTimeOuts) {
    // One slot per thread, so the threads write without a lock; the slots are read only after all
    // of them have been joined.
    std::vector<const HttpClient*> seen(8, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value, because the loop changes it while the threads are
        // running.
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &download_http_client();
        });
    }
    // The threads wait for this flag so that their first calls overlap as much as possible.
    // Without it, the first thread could finish before the last one starts.
    go = true;
    for (auto& t : threads) t.join();
    for (const auto* client : seen) EXPECT_EQ(client, seen[0]);
    using namespace std::chrono_literals;
    // Connecting may take 15 seconds but the whole request an hour, so an unreachable server is
    // noticed early while a large model still has time to arrive.
    EXPECT_EQ(seen[0]->options().connect_timeout, std::optional<std::chrono::milliseconds>(15s));
    EXPECT_EQ(seen[0]->options().request_timeout, 3600s);
}

TEST(ModelUrl, BaseAddressAndItsOverride) {
    struct Case {
        const char* env;  // nullptr: unset
        const char* url;
    };
    // An empty variable counts as unset and gives the default address. An override is used with or
    // without its final slash, and the result has exactly one slash before the file name.
    const Case cases[] = {
        {nullptr, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small-q8_0.bin"},
        {"", "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small-q8_0.bin"},
        {"http://127.0.0.1:8000/mirror/", "http://127.0.0.1:8000/mirror/ggml-small-q8_0.bin"},
        {"http://127.0.0.1:8000/mirror", "http://127.0.0.1:8000/mirror/ggml-small-q8_0.bin"},
    };
    for (const auto& c : cases) {
        // A null pointer is replaced by a text before it reaches the trace message.
        SCOPED_TRACE(c.env == nullptr ? "(unset)" : c.env);
        // setenv needs a real string, so the unset case has its own call. Each case sets the state
        // it needs, which keeps the rows independent of their order.
        if (c.env == nullptr) {
            ::unsetenv(MODEL_BASE_URL_ENV);
        } else {
            ::setenv(MODEL_BASE_URL_ENV, c.env, 1);
        }
        EXPECT_EQ(model_url("ggml-small-q8_0.bin"), c.url);
    }
    ::unsetenv(MODEL_BASE_URL_ENV);
}

}  // namespace
}  // namespace sonvar
