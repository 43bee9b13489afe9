// Recording downloads from a local HTTP server into the download folder under
// the executable's directory, and the folder opened in the file manager.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/utils.h"
#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "media/mp3_check.h"
#include "ptt/ptt_fixture.h"
#include "ptt/ptt_server.h"
#include "support/child_process.h"
#include "support/event_log.h"
#include "support/event_wait.h"
#include "support/file_size_limit.h"
#include "support/open_watch.h"
#include "support/scoped_current_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace media_test;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Names in a folder, sorted.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The recordings the server offers: two good ones, a damaged one (cut in its
// last payload) and one without the SILK magic.
struct Recordings {
    ~Recordings() { fs::remove_all(root); }
    std::string root;
    std::vector<int16_t> x, y;  // what the good ones decode to
};

Recordings& recordings() {
    static Recordings r;
    if (r.root.empty()) {
        r.root = makeTempDir("ptt_recordings_");
        writeSilkFile(r.root + "/x.silk", speechLike(8000, 2.0, 11));
        writeSilkFile(r.root + "/y.silk", speechLike(8000, 1.3, 12));
        r.x = decodeSilkFile(r.root + "/x.silk");
        r.y = decodeSilkFile(r.root + "/y.silk");
        const std::string x = readFile(r.root + "/x.silk");
        writeFile(r.root + "/cut.silk", x.substr(0, x.size() - 5));
        writeFile(r.root + "/plain.silk", "RIFF not a silk file at all");
    }
    return r;
}

// The HTTP server that offers the recordings, started once, ended with the
// process: its port.
const std::string& serverPort() {
    static const auto server = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", PTT_HTTP_TEST_SERVER, "--root",
                                 recordings().root, "--until-killed"},
        "");
    static const std::string port = server->firstLine(10000);
    return port;
}

// "http://127.0.0.1:<port>".
const std::string& serverBase() {
    static const std::string base = "http://127.0.0.1:" + serverPort();
    return base;
}

// What the server answers to a GET of path.
std::string serverGet(const std::string& path) {
    return httpRequest("127.0.0.1", std::stoi(serverPort()), "GET", path, "");
}

// The stall limit of the tests' downloads: what the server sends comes in
// pieces at most 100 ms apart.
constexpr long kStallLimitMs = 1500;

class RecordingDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(serverBase(), "http://127.0.0.1:") << "the HTTP server did not start";
        // Tests run in parallel from one executable directory: each test has
        // a group folder of its own.
        group = "G" + std::to_string(getpid());
        folder = getExeDir() + "recording/download/" + group;
        fs::remove_all(folder);
        fs::remove_all(workFolder());
        client = std::make_unique<PttServer>("127.0.0.1");
        client->setPageRunner([this](const QString& s) { page << s; });
        client->setDownloadStallLimitForTest(kStallLimitMs);
    }
    void TearDown() override {
        client.reset();
        fs::remove_all(folder);
        fs::remove_all(workFolder());
    }

    static std::string url(const std::string& path) { return serverBase() + path; }
    // Where the files of work are made.
    std::string workFolder() const { return getExeDir() + "recording/.unfinished/" + group; }

    bool waitFor(const std::function<bool()>& pred) { return waitForEvents(pred, 20000); }

    // One batch; the page's answer, "" when none came.
    QString download(const std::string& urls, const std::string& names, const std::string& grp) {
        const int before = page.size();
        client->m_download_file(QString::fromStdString(urls), QString::fromStdString(names),
                                QString::fromStdString(grp));
        if (!waitFor([&] { return page.size() > before; })) {
            return "";
        }
        return page.back();
    }

    void expectMp3(const std::string& path, const std::vector<int16_t>& pcm) {
        std::string why;
        EXPECT_TRUE(mp3Matches(path, pcm, &why)) << path << ": " << why;
    }

    std::string group;
    std::string folder;
    std::unique_ptr<PttServer> client;
    QStringList page;
};

const QString kDone1 = "js_download_file_done(1)";
const QString kDone0 = "js_download_file_done(0)";

TEST_F(RecordingDownloadTest, ABatchBecomesMp3FilesInTheGroupFolder) {
    EXPECT_EQ(download(url("/files/x.silk") + ";" + url("/files/y.silk"), "x.mp3;y.mp3", group),
              kDone1);
    EXPECT_EQ(page.size(), 1);
    // No SILK file, nor any download in progress, is left behind.
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"x.mp3", "y.mp3"}));
    expectMp3(folder + "/x.mp3", recordings().x);
    expectMp3(folder + "/y.mp3", recordings().y);
}

TEST_F(RecordingDownloadTest, BatchesAnswerOneByOneInTheirOrder) {
    client->m_download_file(QString::fromStdString(url("/files/x.silk")), "a.mp3",
                            QString::fromStdString(group));
    client->m_download_file(QString::fromStdString(url("/files/none.silk")), "b.mp3",
                            QString::fromStdString(group));
    ASSERT_TRUE(waitFor([&] { return page.size() >= 2; }));
    EXPECT_EQ(page, (QStringList{kDone1, kDone0}));
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"a.mp3"}));
}

// A batch that stops: the page gets 0, the files completed before the stop
// stay, and nothing else is left in the folder.
struct StopCase {
    const char* name;
    std::vector<std::string> urls;  // paths on the server, or whole texts
    std::string names;
    std::vector<std::string> kept;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class RecordingBatchStops : public RecordingDownloadTest,
                            public ::testing::WithParamInterface<StopCase> {};

TEST_P(RecordingBatchStops, AnswersZeroAndKeepsWhatWasDone) {
    const StopCase& c = GetParam();
    std::string urls;
    for (size_t i = 0; i < c.urls.size(); ++i) {
        const std::string& u = c.urls[i];
        urls += (i ? ";" : "") + (u.rfind("/", 0) == 0 ? url(u) : u);
    }
    EXPECT_EQ(download(urls, c.names, group), kDone0);
    EXPECT_EQ(listing(folder), c.kept);
    EXPECT_FALSE(fs::exists(getExeDir() + "recording/download/a.mp3"));
    for (const std::string& name : c.kept) {
        expectMp3(folder + "/" + name, recordings().x);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, RecordingBatchStops,
    ::testing::Values(
        StopCase{"NotFound", {"/files/x.silk", "/files/missing.silk"}, "a.mp3;b.mp3", {"a.mp3"}},
        StopCase{"ServerError", {"/status/500/r.silk"}, "a.mp3", {}},
        StopCase{"CutMidBody", {"/cut/20000/r.silk"}, "a.mp3", {}},
        StopCase{"Stalled", {"/stall/20000/r.silk"}, "a.mp3", {}},
        StopCase{"DamagedRecording", {"/files/cut.silk"}, "a.mp3", {}},
        StopCase{"NotSilk", {"/files/x.silk", "/files/plain.silk"}, "a.mp3;b.mp3", {"a.mp3"}},
        // A trailing ";" in both lists adds an empty URL, which is no SILK URL.
        StopCase{"TrailingSeparators", {"/files/x.silk", ""}, "a.mp3;", {"a.mp3"}},
        StopCase{"UpperCaseSuffix", {"/files/x.SILK"}, "a.mp3", {}},
        StopCase{"QueryAfterSuffix", {"/files/x.silk?v=1"}, "a.mp3", {}},
        StopCase{"NoSlash", {"x.silk"}, "a.mp3", {}},
        StopCase{"SaveNameWithSlash", {"/files/x.silk", "/files/x.silk"}, "a.mp3;sub/b.mp3",
                 {"a.mp3"}},
        StopCase{"SaveNameUp", {"/files/x.silk"}, "../a.mp3", {}},
        StopCase{"SaveNameDotDot", {"/files/x.silk"}, "..", {}},
        StopCase{"SaveNameEmpty", {"/files/x.silk"}, "", {}},
        StopCase{"SaveNameOnlyDotsAndBlanks", {"/files/x.silk"}, " . ", {}},
        StopCase{"SaveNameBackslash", {"/files/x.silk"}, "..\\a.mp3", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A batch that fails never touches an earlier file of the save name, also
// when it fails in the conversion, which has written part of the new file.
struct KeepCase {
    const char* name;
    const char* path;
    bool fullDisk = false;  // files may grow only to the recording's size
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class RecordingKeepsEarlierFile : public RecordingDownloadTest,
                                  public ::testing::WithParamInterface<KeepCase> {};

TEST_P(RecordingKeepsEarlierFile, WhenTheSameNameFails) {
    const KeepCase& c = GetParam();
    ASSERT_EQ(download(url("/files/x.silk"), "keep.mp3", group), kDone1);
    const std::string kept = readFile(folder + "/keep.mp3");
    {
        const size_t recording = readFile(recordings().root + "/x.silk").size();
        ASSERT_GT(kept.size(), recording) << "the conversion would not fill the disk";
        LogCapture log;  // its own files made before the limit
        std::unique_ptr<FileSizeLimit> full;
        if (c.fullDisk) {
            full = std::make_unique<FileSizeLimit>(recording);
        }
        EXPECT_EQ(download(url(c.path), "keep.mp3", group), kDone0);
        EXPECT_EQ(log.has("mp3 file write failed"), c.fullDisk) << log.text();
    }
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"keep.mp3"}));
    EXPECT_EQ(readFile(folder + "/keep.mp3"), kept);
    EXPECT_EQ(listing(workFolder()), std::vector<std::string>{});
    // A batch that succeeds replaces it, with the mode of any new file.
    ASSERT_EQ(download(url("/files/y.silk"), "keep.mp3", group), kDone1);
    expectMp3(folder + "/keep.mp3", recordings().y);
    writeFile(folder + "/new.txt", "");
    EXPECT_EQ(fs::status(folder + "/keep.mp3").permissions(),
              fs::status(folder + "/new.txt").permissions());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RecordingKeepsEarlierFile,
    ::testing::Values(KeepCase{"Damaged", "/files/cut.silk"},
                      KeepCase{"FullDiskMidConversion", "/files/x.silk", true},
                      KeepCase{"NotSilk", "/files/plain.silk"},
                      KeepCase{"NotFound", "/status/404/r.silk"},
                      KeepCase{"CutMidBody", "/cut/20000/r.silk"},
                      KeepCase{"Stalled", "/stall/20000/r.silk"}),
    [](const auto& info) { return std::string(info.param.name); });

// A download that keeps moving is never cut off however long it takes: here
// pieces 100 ms apart over 5 s, more than three stall limits. While it runs,
// the recording has no name in the folder that anyone could take.
TEST_F(RecordingDownloadTest, ASlowDownloadThatKeepsMovingIsSavedWhole) {
    fs::create_directories(workFolder());
    OpenWatch watch(workFolder());
    ASSERT_TRUE(watch.valid());
    client->m_download_file(QString::fromStdString(url("/slow/5000/x.silk")), "x.mp3",
                            QString::fromStdString(group));
    std::map<std::string, int> opens;
    const bool nameless = waitFor([&] {
        for (const auto& [name, count] : watch.opens()) {
            opens[name] += count;
        }
        return opens.size() == 1 && endsWith(opens.begin()->first, ".silk") &&
               listing(workFolder()).empty();
    });
    EXPECT_TRUE(nameless) << "the recording kept a name while it came";
    ASSERT_TRUE(waitFor([&] { return !page.empty(); }));
    EXPECT_EQ(page, QStringList{kDone1});
    expectMp3(folder + "/x.mp3", recordings().x);
}

// The next batch of a group removes the files of work a killed client left
// in the group's folder of work, and nothing else: no file of the user's,
// however it is named, is ever there.
TEST_F(RecordingDownloadTest, TheNextBatchRemovesWhatAKilledClientLeftAndNothingOfTheUsers) {
    // A recording the user saves under a name shaped like our files of work.
    const std::string users = ".download-Ab12Cd.mp3";
    ASSERT_EQ(download(url("/files/x.silk"), users, group), kDone1);
    EXPECT_EQ(listing(workFolder()), std::vector<std::string>{});

    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto make = [&](const std::string& dir, const std::string& name, bool old) {
        writeFile(dir + "/" + name, "partial");
        if (old) {
            fs::last_write_time(dir + "/" + name, hourAgo);
        }
    };
    // Ours, left by a client that was killed mid-way.
    make(workFolder(), ".download-a1B2c3.silk", true);
    make(workFolder(), ".download-Zz9Yy8.mp3", true);
    // Ours, but written a moment ago: another client's download under way.
    make(workFolder(), ".download-Q1w2E3.mp3", false);
    // Named like ours but not shaped like them, or no file at all.
    const std::vector<std::string> alike = {".download-abc.silk", "download-a1B2c3.silk",
                                            ".download-a1B2c3.silk.bak", ".download-a1B2c3.wav",
                                            ".download-a-B2c3.silk"};
    for (const std::string& name : alike) {
        make(workFolder(), name, true);
    }
    fs::create_directory(workFolder() + "/.download-D1r2E3.mp3");
    fs::last_write_time(workFolder() + "/.download-D1r2E3.mp3", hourAgo);
    // The user's, an hour old, in the group's folder: the saved one, and
    // one put there by hand exactly like a file of work.
    make(folder, ".download-a1B2c3.silk", true);
    fs::last_write_time(folder + "/" + users, hourAgo);
    const std::string saved = readFile(folder + "/" + users);

    EXPECT_EQ(download(url("/files/y.silk"), "a.mp3", group), kDone1);
    std::vector<std::string> work = alike;
    work.push_back(".download-Q1w2E3.mp3");
    work.push_back(".download-D1r2E3.mp3");
    std::sort(work.begin(), work.end());
    EXPECT_EQ(listing(workFolder()), work);
    EXPECT_EQ(listing(folder), (std::vector<std::string>{users, ".download-a1B2c3.silk", "a.mp3"}));
    EXPECT_EQ(readFile(folder + "/" + users), saved);
    expectMp3(folder + "/" + users, recordings().x);
}

TEST_F(RecordingDownloadTest, OnlyWebServersAreFetchedFromAndNoRecordingIsHuge) {
    const std::string local = "file://" + recordings().root + "/x.silk";
    EXPECT_EQ(download(local, "a.mp3", group), kDone0);
    EXPECT_EQ(download(url("/moved/" + local), "a.mp3", group), kDone0);
    // 100 MB announced: refused before it is fetched.
    LogCapture log;
    EXPECT_EQ(download(url("/stall/100000000/r.silk"), "a.mp3", group), kDone0);
    EXPECT_TRUE(log.has("download failed, err_msg:Maximum file size exceeded")) << log.text();
    EXPECT_TRUE(listing(folder).empty());
}

TEST_F(RecordingDownloadTest, AGroupNameThatLeavesTheFolderIsRefused) {
    const std::string downloads = getExeDir() + "recording/download";
    const std::vector<std::string> refused = {"..", ".", "../" + group, group + "/sub", " .. "};
    for (const std::string& bad : refused) {
        EXPECT_EQ(download(url("/files/x.silk"), "a.mp3", bad), kDone0) << bad;
    }
    // Where each of them would have put the file. (Other tests run beside
    // this one in the same folders, so only these paths are looked at.)
    for (const std::string& path :
         {downloads + "/../a.mp3", downloads + "/a.mp3", downloads + "/../" + group, folder,
          downloads + "/ .. "}) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
}

TEST_F(RecordingDownloadTest, TheFolderIsMadeEvenWhenTheListsDoNotMatch) {
    EXPECT_EQ(download(url("/files/x.silk") + ";" + url("/files/y.silk"), "a.mp3", group), kDone0);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(listing(folder).empty());
}

TEST_F(RecordingDownloadTest, TheUsersFilesAndTheSaveNameNeverCollideWithTheDownload) {
    // A file of the user's with the recording's own name stays as it is,
    // whether the download succeeds or fails.
    fs::create_directories(folder);
    writeFile(folder + "/x.silk", "the user's own file");
    EXPECT_EQ(download(url("/files/x.silk"), "x.mp3", group), kDone1);
    EXPECT_EQ(readFile(folder + "/x.silk"), "the user's own file");
    EXPECT_EQ(download(url("/cut/20000/x.silk"), "z.mp3", group), kDone0);
    EXPECT_EQ(readFile(folder + "/x.silk"), "the user's own file");
    fs::remove(folder + "/x.silk");
    // Saving under the recording's own name neither truncates the download
    // nor deletes the result.
    EXPECT_EQ(download(url("/files/y.silk"), "y.silk", group), kDone1);
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"x.mp3", "y.silk"}));
    expectMp3(folder + "/y.silk", recordings().y);
}

// The recording and its conversion are written through the descriptors
// their files were made with: each file of work is opened once, when it is
// made, and never again by its name, which could by then lead elsewhere.
TEST_F(RecordingDownloadTest, FilesOfWorkAreOpenedOnlyWhenTheyAreMade) {
    fs::create_directories(workFolder());
    OpenWatch watch(workFolder());
    ASSERT_TRUE(watch.valid());
    EXPECT_EQ(download(url("/files/x.silk"), "x.mp3", group), kDone1);
    const std::map<std::string, int> opens = watch.opens();
    EXPECT_EQ(opens.size(), 2u);
    for (const auto& [name, count] : opens) {
        EXPECT_EQ(count, 1) << name;
    }
    expectMp3(folder + "/x.mp3", recordings().x);
}

TEST_F(RecordingDownloadTest, AnEmptyGroupNameSavesIntoTheDownloadFolder) {
    const std::string name = group + ".mp3";
    const std::string path = getExeDir() + "recording/download/" + name;
    EXPECT_EQ(download(url("/files/y.silk"), name, ""), kDone1);
    expectMp3(path, recordings().y);
    fs::remove(path);
}

// Signed in, with the heartbeat running, while a batch downloads.
class DownloadWhileSignedIn : public SignedInTest {
protected:
    void TearDown() override {
        SignedInTest::TearDown();
        fs::remove_all(getExeDir() + "recording/download/" + group);
        fs::remove_all(getExeDir() + "recording/.unfinished/" + group);
    }

    const std::string group = "S" + std::to_string(getpid());
};

TEST_F(DownloadWhileSignedIn, PingsGoOnWhileABatchTricklesInAndTheClientsEndCutsItShort) {
    const std::string before = serverGet("/trickles");
    // 20 bytes a second for 30 s, never stalling.
    server->m_download_file(QString::fromStdString(serverBase() + "/trickle/600/r.silk"), "a.mp3",
                            QString::fromStdString(group));
    ASSERT_TRUE(waitSent(17, 3));
    EXPECT_FALSE(pageHas("js_download_file_done(0)")) << "the batch was over first";
    // The client's end abandons the download rather than waiting for it:
    // the server sees the connection go before its last byte.
    server.reset();
    std::string outcome;
    EXPECT_TRUE(eventually([&] {
        outcome = serverGet("/trickles").substr(before.size());
        return !outcome.empty();
    }));
    EXPECT_EQ(outcome, "cut\n");
}

// Receives the URLs the desktop services are asked to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

TEST_F(RecordingDownloadTest, TheFileManagerOpensTheDownloadFolderWhateverTheWorkingDirectory) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    ScopedCurrentDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    client->m_open_file_manager();
    QDesktopServices::unsetUrlHandler("file");
    const QString folderPath = QString::fromStdString(getExeDir() + "recording/download");
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.front(), QUrl::fromLocalFile(folderPath));
    EXPECT_TRUE(fs::is_directory(folderPath.toStdString()));
}

}  // namespace

#include "test_recording_downloads.moc"
