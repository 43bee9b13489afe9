#pragma once

// Files of work of the recording downloads: the downloaded recording and its
// conversion while it is written. Each is written through its own stream
// and has no name anyone could meet, neither a sweep nor the user, until it
// is whole and put in place.
//
// A file of work is made unnamed (O_TMPFILE) in the folder it will be saved
// in, so that it is on the save name's own mount whatever that folder
// is (a link to another disk, a mount, a network share), and takes a name
// of ours, ".download-" with six random letters or digits and its suffix,
// only on its way to the save name. Where that file system refuses unnamed
// files, it is made under such a name, in a folder that the caller chooses
// for it.

#include <string>

#include "base/unique_file.h"

class WorkFile {
public:
    // No file.
    WorkFile() = default;
    // Closes the file; a named file not saved is removed.
    ~WorkFile();
    WorkFile(WorkFile&& other) noexcept;
    WorkFile& operator=(WorkFile&& other) noexcept;
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    // A new empty file without a name in folder, which saveAs names with
    // suffix; no file where the file system refuses one. Its mode is that
    // of any new file of the user's, as for named().
    static WorkFile unnamed(const std::string& folder, const char* suffix);
    // A new empty file under a fresh name of ours in folder, which is made
    // when missing; no file when none can be made.
    static WorkFile named(const std::string& folder, const char* suffix);

    bool valid() const { return fd_ >= 0; }
    // The file's name, "" while it has none.
    const std::string& path() const { return path_; }

    // A stream over the file, open for reading and writing at its start,
    // with a descriptor of its own: closing it leaves the file to this
    // object. None when it cannot be made.
    UniqueFile stream() const;

    // Gives up the file's name: it lives on, nameless, while open.
    void dropName();

    // Puts the file at savePath, in the folder it was made in or on that
    // folder's mount, replacing whatever file was there. False, with
    // errno telling why, when it cannot; the file is then discarded as it
    // would have been without the call.
    //
    // An unnamed file first takes a fresh name of ours, which then replaces
    // savePath in one step. That name is in workFolder (made when missing)
    // where workFolder is on the file's own mount, so that a client killed
    // between the two steps leaves it where sweepWorkFolders finds it; else,
    // or without a workFolder, it is beside savePath, and stays there after
    // such a kill.
    bool saveAs(const std::string& savePath, const std::string& workFolder = {});

    // Whether name is one a named file of work gets.
    static bool isWorkFileName(const std::string& name);

private:
    WorkFile(int fd, std::string folder, std::string path, std::string suffix);
    void release();

    int fd_ = -1;
    std::string folder_;  // where it was made
    std::string path_;    // its name, "" while it has none
    std::string suffix_;
};

// Whether two existing paths lie on one mount, so that a file moves from
// one to the other by a rename. Two mounts of one file system are two.
bool onOneMount(const std::string& a, const std::string& b);

// Sweeps the folders of work under root: root itself and every folder in it
// (not following links). Named files of work that nothing has written for
// ten minutes, left by a client that ended mid-way, are removed, and so is
// every folder in root that is then empty. Nothing else is touched.
void sweepWorkFolders(const std::string& root);
