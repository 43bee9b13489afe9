#pragma once

// A stdio stream with one owner, closed when the owner goes. Whoever needs
// the close's result (a file written through the stream is whole only when
// its last flush succeeded) closes it by hand: std::fclose(file.release()).

#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

using UniqueFile = std::unique_ptr<FILE, FileCloser>;
