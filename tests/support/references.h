#pragma once

#include <string>

namespace tarnwick_test {

// Ways a helper process (or one of its threads) can use an artifact that a
// plain look at its main thread's links and descriptors does not show. Each
// returns whether it worked; what it opens stays open.

// Opens path with flags and keeps it open.
bool holdOpen(const std::string& path, int flags);

// Maps the first byte of path shared and closes the descriptor: only the
// mapping still holds the file.
bool mapFile(const std::string& path);

// Gives the calling thread a descriptor table of its own
// (unshare(CLONE_FILES)) and opens path in it.
bool openInOwnTable(const std::string& path);

// Gives the calling thread working and root directories of its own
// (unshare(CLONE_FS)) and enters path.
bool enterWithOwnDirectories(const std::string& path);

// The same, then makes path the thread's root directory (chroot) while its
// working directory stays where it was.
bool rootWithOwnDirectories(const std::string& path);

// Makes path the root directory of the calling process, working directory
// unchanged.
bool changeRoot(const std::string& path);

// Opens path, sends the descriptor in a socket message (SCM_RIGHTS) that is
// never received, and closes every descriptor of it in this process: only
// the message in flight still holds the file open.
bool sendInFlight(const std::string& path);

}  // namespace tarnwick_test
