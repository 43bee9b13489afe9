// Recording downloads from a local HTTP server into the download folder under
// the executable's directory, and the folder opened in the file manager.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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
#include "ptt/recording_downloads.h"
#include "ptt/work_file.h"
#include "support/child_process.h"
#include "support/event_log.h"
#include "support/event_wait.h"
#include "support/file_size_limit.h"
#include "support/open_descriptors.h"
#include "support/open_watch.h"
#include "support/peak_memory.h"
#include "support/scoped_current_dir.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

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

std::string url(const std::string& path) { return serverBase() + path; }

void expectMp3(const std::string& path, const std::vector<int16_t>& pcm) {
    std::string why;
    EXPECT_TRUE(mp3Matches(path, pcm, &why)) << path << ": " << why;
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
        // Logging, which some tests read, is switched on before the client's
        // threads run (switching it on replaces the logger they write to).
        LogCapture start;
        client = std::make_unique<PttServer>("127.0.0.1");
        client->setPageRunner([this](const QString& s) { page << s; });
        client->setDownloadStallLimitForTest(kStallLimitMs);
    }
    void TearDown() override {
        client.reset();
        fs::remove_all(folder);
        fs::remove_all(workFolder());
    }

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
    std::vector<std::string> folders = {};  // in the group's folder before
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
    for (const std::string& name : c.folders) {
        fs::create_directories(folder + "/" + name);
    }
    const size_t descriptors = openDescriptorCount();
    EXPECT_EQ(download(urls, c.names, group), kDone0);
    EXPECT_EQ(openDescriptorCount(), descriptors) << "a file was left open";
    std::vector<std::string> left = c.kept;
    left.insert(left.end(), c.folders.begin(), c.folders.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(listing(folder), left);
    EXPECT_EQ(listing(workFolder()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(getExeDir() + "recording/download/a.mp3"));
    for (const std::string& name : c.kept) {
        expectMp3(folder + "/" + name, recordings().x);
    }
    for (const std::string& name : c.folders) {
        EXPECT_TRUE(fs::is_directory(folder + "/" + name)) << name;
        EXPECT_EQ(listing(folder + "/" + name), std::vector<std::string>{}) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, RecordingBatchStops,
    ::testing::Values(
        StopCase{"NotFound", {"/files/x.silk", "/files/missing.silk"}, "a.mp3;b.mp3", {"a.mp3"}},
        StopCase{"ServerError", {"/status/500/r.silk"}, "a.mp3", {}},
        // The client asks for no range: a whole recording comes with 200
        // or 203 alone, never with another status, even one that brings
        // every byte of it.
        StopCase{"PartialContent", {"/files/x.silk", "/answer/206/x.silk"}, "a.mp3;b.mp3",
                 {"a.mp3"}},
        StopCase{"Accepted", {"/answer/202/x.silk"}, "a.mp3", {}},
        StopCase{"RedirectWithoutLocation", {"/answer/302/x.silk"}, "a.mp3", {}},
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
        StopCase{"SaveNameBackslash", {"/files/x.silk"}, "..\\a.mp3", {}},
        // The conversion cannot take the name of a folder: nothing of it is
        // left, neither beside the folder nor in the folder of work.
        StopCase{"SaveNameIsAFolder", {"/files/x.silk", "/files/x.silk"}, "a.mp3;sub", {"a.mp3"},
                 {"sub"}}),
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
// the recording is a file without a name in the group's folder: nothing
// anyone could take.
TEST_F(RecordingDownloadTest, ASlowDownloadThatKeepsMovingIsSavedWhole) {
    fs::create_directories(folder);
    OpenWatch watch(folder);
    ASSERT_TRUE(watch.valid());
    client->m_download_file(QString::fromStdString(url("/slow/5000/x.silk")), "x.mp3",
                            QString::fromStdString(group));
    std::map<std::string, int> opens;
    const bool nameless = waitFor([&] {
        for (const auto& [name, count] : watch.opens()) {
            opens[name] += count;
        }
        return opens.size() == 1 && listing(folder).empty() && listing(workFolder()).empty();
    });
    EXPECT_TRUE(nameless) << "the recording kept a name while it came";
    ASSERT_TRUE(waitFor([&] { return !page.empty(); }));
    EXPECT_EQ(page, QStringList{kDone1});
    expectMp3(folder + "/x.mp3", recordings().x);
}

// A proxy that passes the recording on as it got it says so with 203: the
// body is the whole recording all the same.
TEST_F(RecordingDownloadTest, ARecordingPassedOnByAProxyIsSaved) {
    EXPECT_EQ(download(url("/answer/203/x.silk"), "x.mp3", group), kDone1);
    EXPECT_EQ(listing(folder), std::vector<std::string>{"x.mp3"});
    expectMp3(folder + "/x.mp3", recordings().x);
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

// A recording whose reply never ends beneath its body: the batch ends, the
// page hears 0, the earlier file of the name stays as it was, nothing else
// is saved, and the process's memory barely grows.
class RecordingHostileReply : public RecordingDownloadTest,
                              public ::testing::WithParamInterface<std::string> {};

TEST_P(RecordingHostileReply, EndsTheBatchWithNothingSaved) {
    ASSERT_EQ(download(url("/files/x.silk"), "keep.mp3", group), kDone1);
    const std::string kept = readFile(folder + "/keep.mp3");
    testing_support::PeakMemory memory;
    ASSERT_TRUE(memory.start());
    LogCapture log;
    client->m_download_file(QString::fromStdString(url("/hostile/" + GetParam() + "/r.silk")),
                            "keep.mp3", QString::fromStdString(group));
    const bool answered = waitForEvents(
        [&] { return page.size() == 2 || memory.grownKb() > testing_support::kBoundedGrowthKb; },
        120000);
    EXPECT_LE(memory.grownKb(), testing_support::kBoundedGrowthKb) << "kB";
    ASSERT_TRUE(answered);
    ASSERT_EQ(page.size(), 2) << "the batch did not end";
    EXPECT_EQ(page.back(), kDone0);
    EXPECT_TRUE(log.has("download failed, err_msg:")) << log.text();
    EXPECT_EQ(listing(folder), (std::vector<std::string>{"keep.mp3"}));
    EXPECT_EQ(readFile(folder + "/keep.mp3"), kept);
    EXPECT_EQ(listing(workFolder()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Replies, RecordingHostileReply,
                         ::testing::ValuesIn(testing_support::hostileReplies()),
                         [](const auto& info) { return testing_support::hostileName(info.param); });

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

TEST_F(RecordingDownloadTest, AnEmptyGroupNameSavesIntoTheDownloadFolder) {
    const std::string name = group + ".mp3";
    const std::string path = getExeDir() + "recording/download/" + name;
    EXPECT_EQ(download(url("/files/y.silk"), name, ""), kDone1);
    expectMp3(path, recordings().y);
    fs::remove(path);
}

// The download machinery alone, under a folder of its own: no other test
// meets its folders of work.
class DownloadMachineryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(serverBase(), "http://127.0.0.1:") << "the HTTP server did not start";
        ASSERT_FALSE(root.path().empty());
    }

    void start(bool unnamedFiles = true) {
        RecordingDownloads::Options options;
        options.root = root.path() + "/";
        options.stallLimitMs = kStallLimitMs;
        options.unnamedFiles = unnamedFiles;
        downloads = std::make_unique<RecordingDownloads>(options);
    }
    // One batch: its answer, false also when none came.
    bool download(const std::string& urls, const std::string& names, const std::string& group) {
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> result = answer->get_future();
        downloads->download(urls, names, group, [answer](bool ok) { answer->set_value(ok); });
        return result.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
               result.get();
    }
    std::string folderOf(const std::string& group) const {
        return root.path() + "/recording/download/" + group;
    }
    std::string workFolderOf(const std::string& group) const {
        return root.path() + "/recording/.unfinished/" + group;
    }

    TempDir root{"ptt_downloads_"};
    std::unique_ptr<RecordingDownloads> downloads;
};

// The kinds of the files opened or named, each once for each time: "#" a
// file without a name, ".silk" or ".mp3" a named file of work with that
// suffix, else the name.
std::vector<std::string> kindsOf(const std::map<std::string, int>& opens) {
    std::vector<std::string> kinds;
    for (const auto& [name, count] : opens) {
        const std::string kind = name.rfind('#', 0) == 0 ? "#"
                                 : WorkFile::isWorkFileName(name)
                                     ? name.substr(name.rfind('.'))
                                     : name;
        kinds.insert(kinds.end(), static_cast<size_t>(count), kind);
    }
    std::sort(kinds.begin(), kinds.end());
    return kinds;
}

// Whether two paths are on two file systems, by their devices.
bool onTwoFileSystems(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev != second.st_dev;
}

bool unnamedFilesIn(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// Wherever the group's folder is, the recording is saved whole, a failure
// keeps the earlier file, and nothing is left behind. The files of work are
// made on the save name's file system, unnamed where it allows, and each is
// opened once, when it is made, never again by its name, which could by
// then lead elsewhere. The only names they take in the group's folder are
// the save name and, where the folder of work is on another file system,
// one of ours on the way to it.
struct FileSystemCase {
    const char* name;
    bool otherFileSystem;  // the group's folder a link to another one
    bool unnamedFiles;     // false: as where the file system refuses them
    std::vector<std::string> groupOpens;  // as kindsOf gives them
    std::vector<std::string> workOpens;
    std::vector<std::string> groupNames;  // the same for the names taken
    std::vector<std::string> workNames;
};

void PrintTo(const FileSystemCase& c, std::ostream* os) { *os << c.name; }

class DownloadsOnAnyFileSystem : public DownloadMachineryTest,
                                 public ::testing::WithParamInterface<FileSystemCase> {};

TEST_P(DownloadsOnAnyFileSystem, SaveWholeKeepTheEarlierFileAndLeaveNothing) {
    const FileSystemCase& c = GetParam();
    start(c.unnamedFiles);
    const std::string group = "G";
    std::string target = folderOf(group);
    const TempDir other("ptt_other_fs_", "/dev/shm");
    if (c.otherFileSystem) {
        if (other.path().empty() || !onTwoFileSystems(other.path(), root.path())) {
            GTEST_SKIP() << "no /dev/shm on a mount other than " << root.path()
                         << "'s: the group's folder cannot link to another file system";
        }
        fs::create_directory_symlink(other.path(), target);
        target = other.path();
    }
    fs::create_directories(target);
    if (c.unnamedFiles && !unnamedFilesIn(target)) {
        GTEST_SKIP() << "the file system of " << target << " refuses unnamed files (O_TMPFILE)";
    }
    // Something of the user's keeps the folder of work there to be watched.
    const std::string work = workFolderOf(group);
    fs::create_directories(work);
    writeFile(work + "/notes.txt", "");
    OpenWatch groupWatch(target);
    OpenWatch workWatch(work);
    NameWatch groupNames(target);
    NameWatch workNames(work);
    ASSERT_TRUE(groupWatch.valid() && workWatch.valid() && groupNames.valid() &&
                workNames.valid());

    ASSERT_TRUE(download(url("/files/x.silk"), "keep.mp3", group));
    EXPECT_EQ(kindsOf(groupWatch.opens()), c.groupOpens);
    EXPECT_EQ(kindsOf(workWatch.opens()), c.workOpens);
    EXPECT_EQ(kindsOf(groupNames.names()), c.groupNames);
    EXPECT_EQ(kindsOf(workNames.names()), c.workNames);
    expectMp3(target + "/keep.mp3", recordings().x);
    writeFile(target + "/new.txt", "");
    EXPECT_EQ(fs::status(target + "/keep.mp3").permissions(),
              fs::status(target + "/new.txt").permissions());
    fs::remove(target + "/new.txt");

    const std::string kept = readFile(target + "/keep.mp3");
    const size_t descriptors = openDescriptorCount();
    EXPECT_FALSE(download(url("/files/cut.silk"), "keep.mp3", group));
    EXPECT_EQ(openDescriptorCount(), descriptors) << "a file was left open";
    EXPECT_EQ(readFile(target + "/keep.mp3"), kept);
    EXPECT_EQ(listing(target), std::vector<std::string>{"keep.mp3"});
    EXPECT_EQ(listing(work), std::vector<std::string>{"notes.txt"});

    // A save name that is a folder: the conversion cannot take its place,
    // and leaves nothing behind on its way.
    fs::create_directory(target + "/sub");
    EXPECT_FALSE(download(url("/files/x.silk"), "sub", group));
    EXPECT_EQ(openDescriptorCount(), descriptors) << "a file was left open";
    EXPECT_EQ(listing(target), (std::vector<std::string>{"keep.mp3", "sub"}));
    EXPECT_EQ(listing(target + "/sub"), std::vector<std::string>{});
    EXPECT_EQ(listing(work), std::vector<std::string>{"notes.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DownloadsOnAnyFileSystem,
    ::testing::Values(
        // Unnamed: the conversion is named on its way to the save name, in
        // the folder of work where a rename takes it from there.
        FileSystemCase{"Unnamed", false, true, {"#", "#"}, {}, {"keep.mp3"}, {".mp3"}},
        FileSystemCase{"UnnamedOnAnotherFileSystem", true, true, {"#", "#"}, {},
                       {".mp3", "keep.mp3"}, {}},
        // Named: the recording in the folder of work (it needs no name on
        // any file system), the conversion wherever the save name's file
        // system is.
        FileSystemCase{"NamedInTheFolderOfWork", false, false, {}, {".mp3", ".silk"}, {"keep.mp3"},
                       {".mp3", ".silk"}},
        FileSystemCase{"NamedBesideTheSaveNameOnAnotherFileSystem", true, false, {".mp3"},
                       {".silk"}, {".mp3", "keep.mp3"}, {".silk"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes this process die at its next rename, as a kill would stop it there
// (a seccomp filter on the rename calls): false where no filter can be set.
bool dieAtTheNextRename() {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_rename
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rename, 3, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 3, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A client killed while it saves a conversion, after the file took a name of
// ours and before that name replaced the save name: the earlier file of the
// save name stays as it was. Where the folder of work is on the save name's
// mount, what the kill leaves is there, and a later sweep removes it once it
// has lain long enough; where it is on another mount, it is left beside the
// save name, where no sweep goes.
struct KillCase {
    const char* name;
    bool otherMount;  // the group's folder on another file system
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledWhileSaving : public DownloadMachineryTest,
                          public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledWhileSaving, KeepsTheEarlierFileAndLeavesItsWorkWhereItIsSwept) {
    const TempDir other("ptt_other_fs_", "/dev/shm");
    const std::string workRoot = root.path() + "/recording/.unfinished";
    const std::string work = workRoot + "/G";
    const std::string group = GetParam().otherMount ? other.path() : folderOf("G");
    if (GetParam().otherMount &&
        (other.path().empty() || !onTwoFileSystems(other.path(), root.path()))) {
        GTEST_SKIP() << "no /dev/shm on a file system other than " << root.path() << "'s";
    }
    fs::create_directories(group);
    if (!unnamedFilesIn(group)) {
        GTEST_SKIP() << "the file system of " << group << " refuses unnamed files (O_TMPFILE)";
    }
    writeFile(group + "/keep.mp3", "earlier");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only what the kill interrupts; the test's objects are the parent's.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        WorkFile mp3 = WorkFile::unnamed(group, ".mp3");
        const UniqueFile stream = mp3.stream();
        if (!stream || std::fputs("converted", stream.get()) < 0 ||
            std::fflush(stream.get()) != 0) {
            ::_exit(2);
        }
        if (!dieAtTheNextRename()) {
            ::_exit(3);
        }
        mp3.saveAs(group + "/keep.mp3", work);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "no seccomp filter can be set here";
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
        << "not killed at the rename: status " << status;

    EXPECT_EQ(readFile(group + "/keep.mp3"), "earlier");
    const std::string leftIn = GetParam().otherMount ? group : work;
    std::vector<std::string> left = listing(leftIn);
    left.erase(std::remove(left.begin(), left.end(), "keep.mp3"), left.end());
    ASSERT_EQ(left.size(), 1u) << "nothing, or more than the file, left in " << leftIn;
    EXPECT_TRUE(WorkFile::isWorkFileName(left[0]) && left[0].size() > 4 &&
                left[0].compare(left[0].size() - 4, 4, ".mp3") == 0)
        << left[0];
    EXPECT_EQ(readFile(leftIn + "/" + left[0]), "converted");
    if (GetParam().otherMount) {
        EXPECT_EQ(listing(work), std::vector<std::string>{});
        return;
    }
    EXPECT_EQ(listing(group), std::vector<std::string>{"keep.mp3"});
    // Once it has lain for an hour, a sweep takes it, and the folder of
    // work with it; the group's folder is not touched.
    fs::last_write_time(work + "/" + left[0],
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    sweepWorkFolders(workRoot);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(listing(group), std::vector<std::string>{"keep.mp3"});
    EXPECT_EQ(readFile(group + "/keep.mp3"), "earlier");
}

INSTANTIATE_TEST_SUITE_P(Mounts, KilledWhileSaving,
                         ::testing::Values(KillCase{"FolderOfWorkOnTheSaveNamesMount", false},
                                           KillCase{"FolderOfWorkOnAnotherMount", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether this process has a mount namespace of its own, apart from the
// machine's (that of process 1): what it mounts is seen nowhere else. Where
// process 1's cannot be looked at (as by a root without all of its
// capabilities), it is told apart from the parent process's, which runs the
// test in the machine's: "unshare" makes the new namespace and then becomes
// the test, so the parent is the one that started "unshare". From a user
// namespace of its own neither can be looked at; a process there can mount
// only in a mount namespace that its user namespace owns, never in the
// machine's.
bool inOwnMountNamespace() {
    struct stat self {};
    struct stat other {};
    if (::stat("/proc/self/ns/mnt", &self) != 0) {
        return false;
    }
    if (::stat("/proc/1/ns/mnt", &other) == 0 ||
        ::stat(("/proc/" + std::to_string(::getppid()) + "/ns/mnt").c_str(), &other) == 0) {
        return self.st_ino != other.st_ino || self.st_dev != other.st_dev;
    }
    // The machine's user namespace maps every id to itself.
    std::string map = readFile("/proc/self/uid_map");
    map.erase(std::remove_if(map.begin(), map.end(),
                             [](unsigned char c) { return std::isspace(c) != 0; }),
              map.end());
    return !map.empty() && map != "004294967295";
}

// A folder bound over another for the length of a test.
class BindMount {
public:
    BindMount(const std::string& source, const std::string& target) : target_(target) {
        mounted_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted_) {
            ::umount2(target_.c_str(), MNT_DETACH);
        }
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string target_;
    bool mounted_ = false;
};

// The group's folder a second mount of the file system the folders of work
// are on (a bind mount): one file system, yet no file moves between the two
// by a rename. Where the file system refuses unnamed files the recording is
// still saved whole. It mounts only in a mount namespace of its own, as its
// second entry in the test list runs it (under unshare).
TEST_F(DownloadMachineryTest, AGroupFolderBoundFromTheSameFileSystemIsSavedInto) {
    if (!inOwnMountNamespace()) {
        GTEST_SKIP() << "not in a mount namespace of its own: it would mount in the machine's "
                        "(run under \"unshare -m --propagation private\" or \"unshare -Urm\")";
    }
    start(false);
    const std::string group = "G";
    const std::string target = folderOf(group);
    const std::string source = root.path() + "/elsewhere";
    fs::create_directories(target);
    fs::create_directories(source);
    const BindMount bound(source, target);
    if (!bound.mounted()) {
        GTEST_SKIP() << "cannot bind-mount a folder here: " << std::strerror(errno);
    }
    // The folders of work are on the file system bound there.
    const std::string work = workFolderOf(group);
    fs::create_directories(work);
    struct stat boundInfo {};
    struct stat workInfo {};
    ASSERT_EQ(::stat(target.c_str(), &boundInfo), 0);
    ASSERT_EQ(::stat(work.c_str(), &workInfo), 0);
    ASSERT_EQ(boundInfo.st_dev, workInfo.st_dev);

    EXPECT_TRUE(download(url("/files/x.silk"), "keep.mp3", group));
    expectMp3(target + "/keep.mp3", recordings().x);
    EXPECT_EQ(listing(target), std::vector<std::string>{"keep.mp3"});
    EXPECT_EQ(listing(source), std::vector<std::string>{"keep.mp3"});
}

// Each batch sweeps every group's folder of work, whichever group it
// downloads for: it removes the named files of work a killed client left
// there, and the folders of work that are then empty, and nothing else. No
// file of the user's, however it is named, is ever in a folder of work.
TEST_F(DownloadMachineryTest, EachBatchSweepsEveryFolderOfWorkAndNothingOfTheUsers) {
    start();
    // A recording the user saves under a name shaped like our files of work.
    const std::string users = ".download-Ab12Cd.mp3";
    ASSERT_TRUE(download(url("/files/x.silk"), users, "A"));
    EXPECT_FALSE(fs::exists(workFolderOf("A")));

    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    auto make = [&](const std::string& dir, const std::string& name, bool old) {
        fs::create_directories(dir);
        writeFile(dir + "/" + name, "partial");
        if (old) {
            fs::last_write_time(dir + "/" + name, hourAgo);
        }
    };
    // Ours, left by clients that were killed mid-way: in A's folder of work,
    // in B's (a group not downloaded again) and in the one of the batches
    // without a group.
    make(workFolderOf("A"), ".download-a1B2c3.silk", true);
    make(workFolderOf("A"), ".download-Zz9Yy8.mp3", true);
    make(workFolderOf("B"), ".download-b1B2c3.mp3", true);
    make(workFolderOf(""), ".download-c1B2c3.silk", true);
    // Ours, but written a moment ago: another client's download under way.
    make(workFolderOf("C"), ".download-Q1w2E3.mp3", false);
    // Named like ours but not shaped like them, or no file at all.
    const std::vector<std::string> alike = {".download-abc.silk", "download-a1B2c3.silk",
                                            ".download-a1B2c3.silk.bak", ".download-a1B2c3.wav",
                                            ".download-a-B2c3.silk"};
    for (const std::string& name : alike) {
        make(workFolderOf("A"), name, true);
    }
    fs::create_directory(workFolderOf("A") + "/.download-D1r2E3.mp3");
    fs::last_write_time(workFolderOf("A") + "/.download-D1r2E3.mp3", hourAgo);
    // An empty folder of work, and a link to a folder elsewhere, which is
    // never followed.
    fs::create_directories(workFolderOf("D"));
    const TempDir elsewhere("ptt_elsewhere_");
    make(elsewhere.path(), ".download-e1B2c3.mp3", true);
    fs::create_directory_symlink(elsewhere.path(), workFolderOf("E"));
    // The user's, an hour old, in the group's folder: the saved one, and
    // one put there by hand exactly like a file of work.
    make(folderOf("A"), ".download-a1B2c3.silk", true);
    fs::last_write_time(folderOf("A") + "/" + users, hourAgo);
    const std::string saved = readFile(folderOf("A") + "/" + users);

    EXPECT_TRUE(download(url("/files/y.silk"), "a.mp3", "Z"));
    std::vector<std::string> work = alike;
    work.push_back(".download-D1r2E3.mp3");
    std::sort(work.begin(), work.end());
    EXPECT_EQ(listing(workFolderOf("")), (std::vector<std::string>{"A", "C", "E"}));
    EXPECT_EQ(listing(workFolderOf("A")), work);
    EXPECT_EQ(listing(workFolderOf("C")), std::vector<std::string>{".download-Q1w2E3.mp3"});
    EXPECT_EQ(listing(elsewhere.path()), std::vector<std::string>{".download-e1B2c3.mp3"});
    EXPECT_EQ(listing(folderOf("A")), (std::vector<std::string>{users, ".download-a1B2c3.silk"}));
    EXPECT_EQ(readFile(folderOf("A") + "/" + users), saved);
    expectMp3(folderOf("A") + "/" + users, recordings().x);
    expectMp3(folderOf("Z") + "/a.mp3", recordings().y);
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
