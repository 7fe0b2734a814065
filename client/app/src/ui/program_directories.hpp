#pragma once

#include <QString>

namespace lumaris::app {

// One of the program's own directories, and the directory above it that the user chose (an XDG
// base directory), which is taken as it is; the folders between them are the program's.
struct ProgramDirectory {
    QString trusted;
    QString path;
};

// The program's configuration, data and cache directories: "Kestrix/Lumaris Remote" under each
// XDG base directory.
struct ProgramDirectories {
    ProgramDirectory configuration;
    ProgramDirectory data;
    ProgramDirectory cache;
};

ProgramDirectories programDirectories();

}  // namespace lumaris::app
